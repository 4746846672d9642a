// tests/install/codes_page_test.cc: the man page qvault-codes(7), which the build makes from
// docs/codes.md (scripts/codes-man-page, then scdoc), says everything the document says; the
// maker turns the document's markdown into the page's form and refuses what it cannot show; and
// the document's advice for code 123 is the checker's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tools/demo/demo_set.h"

namespace qv::test {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string collapse(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The text a reader of the markdown sees: without the code spans' backticks, links as their text.
std::string markdown_text(const std::string& text) {
  std::string out = text;
  for (std::size_t open; (open = out.find('[')) != std::string::npos;) {
    const std::size_t middle = out.find("](", open);
    const std::size_t end = middle == std::string::npos ? middle : out.find(')', middle);
    if (end == std::string::npos) break;
    out = out.substr(0, open) + out.substr(open + 1, middle - open - 1) + out.substr(end + 1);
  }
  out.erase(std::remove(out.begin(), out.end(), '`'), out.end());
  return collapse(out);
}

// The text a reader of the page sees: the section titles and the text lines, without the font
// changes and the zero-width marks; the other requests and the list bullets dropped.
std::string roff_text(const std::string& roff) {
  std::string out;
  for (std::string line : lines_of(roff)) {
    if (line.starts_with(".SH ")) {
      line = line.substr(4);
    } else if (line.starts_with(".") || line.starts_with("\\h'")) {
      continue;
    }
    for (const std::string mark : {"\\fB", "\\fI", "\\fR", "\\&"}) {
      for (std::size_t at; (at = line.find(mark)) != std::string::npos;)
        line.erase(at, mark.size());
    }
    out += line + "\n";
  }
  return collapse(out);
}

// The pieces of text of docs/codes.md that its reader sees: each title, paragraph, list item and
// table cell, and the names of the columns after the first (the page names each cell's column;
// the first column's cells are the entries' own titles).
std::vector<std::string> document_pieces(const std::string& markdown) {
  std::vector<std::string> pieces;
  std::string paragraph;
  bool in_table = false;
  auto flush = [&] {
    if (!paragraph.empty()) pieces.push_back(markdown_text(paragraph));
    paragraph.clear();
  };
  for (const std::string& line : lines_of(markdown)) {
    const bool row = line.starts_with("|");
    if (line.empty() || line.starts_with("#") || line.starts_with("- ") || row) flush();
    if (row) {
      const bool header = !in_table;
      in_table = true;
      if (line.find("---") != std::string::npos) continue;  // the separator row
      std::istringstream cells(line.substr(1));
      bool first = true;
      for (std::string cell; std::getline(cells, cell, '|'); first = false) {
        if (!(header && first) && !markdown_text(cell).empty()) {
          pieces.push_back(markdown_text(cell));
        }
      }
      continue;
    }
    in_table = false;
    if (line.starts_with("#")) {
      pieces.push_back(markdown_text(line.substr(line.find(' ') + 1)));
    } else if (line.starts_with("- ")) {
      paragraph = line.substr(2);
    } else if (!line.empty()) {
      paragraph += " " + line;
    }
  }
  flush();
  return pieces;
}

TEST(CodesPageTest, ThePageSaysWhatTheDocumentSays) {
  const std::string markdown = read_file(std::string(QVAULT_SOURCE_DIR) + "/docs/codes.md");
  const std::string roff = read_file(std::string(QVAULT_BUILD_DIR) + "/man/qvault-codes.7");
  ASSERT_FALSE(roff.empty()) << "no page in " << QVAULT_BUILD_DIR << "/man";
  const std::string page = roff_text(roff);
  const std::vector<std::string> pieces = document_pieces(markdown);
  ASSERT_GT(pieces.size(), 150u);  // the cells of every table among them
  // The title becomes the NAME line.
  std::string title = pieces.front();
  title[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(title[0])));
  EXPECT_NE(page.find("NAME qvault-codes - " + title + " DESCRIPTION "), std::string::npos)
      << page.substr(0, 300);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    EXPECT_NE(page.find(pieces[i]), std::string::npos) << "not on the page: " << pieces[i];
  }
}

// The maker on small documents: what each kind of markdown becomes on the page, and what it
// refuses (status 1, the line named, nothing written).
struct Made {
  ProgramResult maker;
  std::string roff;
};

Made make_page(const TempDir& dir, const std::string& markdown) {
  dir.write_text("codes.md", markdown);
  Made made;
  made.maker =
      run_binary(std::string(QVAULT_SOURCE_DIR) + "/scripts/codes-man-page", dir, {"codes.md"});
  if (made.maker.exit_status == 0) {
    dir.write_text("page.scd", made.maker.output);
    made.roff = run_binary("/bin/sh", dir, {"-c", "scdoc < page.scd"}).output;
  }
  return made;
}

TEST(CodesPageTest, TheMakerShowsEachKindOfMarkdown) {
  TempDir dir;
  const Made made = make_page(dir,
                              "# Every code of a test\n"
                              "\n"
                              "Text with `a_b*`, _x_ and [a link](x.md),\n"
                              "over two lines.\n"
                              "\n"
                              "## Section `one`\n"
                              "\n"
                              "-x is an option.\n"
                              "\n"
                              "| Code | Cause | What to do |\n"
                              "| --- | --- | --- |\n"
                              "| 7, 8 | `x` broke | run again |\n"
                              "\n"
                              "| N | Cause |\n"
                              "| --- | --- |\n"
                              "| 206 | a node |\n"
                              "\n"
                              "- an item\n"
                              "  that goes on\n"
                              "- `-x`: the second\n");
  ASSERT_EQ(made.maker.exit_status, 0) << made.maker.errors;
  const std::string page = roff_text(made.roff);
  for (const char* shown : {
           "NAME qvault-codes - every code of a test DESCRIPTION",
           "Text with a_b*, _x_ and a link, over two lines.",
           "Section one -x is an option. 7, 8",
           "7, 8 Cause: x broke What to do: run again",
           "206 Cause: a node",
           "an item that goes on -x: the second SEE ALSO",
       }) {
    EXPECT_NE(page.find(shown), std::string::npos) << shown << "\nin: " << page;
  }
  // Code in bold, the list as a list.
  EXPECT_NE(made.roff.find("\\fBa_b*\\fR"), std::string::npos) << made.roff;
  EXPECT_NE(made.roff.find("\\fBx\\fR broke"), std::string::npos) << made.roff;
  EXPECT_NE(made.roff.find(".IP \\(bu 4\n.\\}\nan item that goes on"), std::string::npos);
}

TEST(CodesPageTest, TheMakerRefusesWhatItCannotShow) {
  struct Case {
    const char* markdown;
    const char* why;
  };
  const Case cases[] = {
      {"# T\n\nA \\ backslash.\n", "codes.md: line 3: a backslash"},
      {"# T\n\n```\ncode\n```\n", "codes.md: line 3: markdown this page cannot show"},
      {"# T\n\n1. a numbered list\n", "codes.md: line 3: markdown this page cannot show"},
      {"# T\n\n| A | B |\n| --- | --- |\n| 1 |\n", "codes.md: line 5: 1 cells, the header has 2"},
      {"# T\n\n| A | B |\n| 1 | 2 |\n", "codes.md: line 3: a table without its header"},
      {"# T\n\nAn `open code span.\n", "codes.md: line 3: a code span without its end"},
      {"Text first.\n\n# T\n", "codes.md: line 1: text before the title"},
      {"# T\n\n- an item\n  - nested\n", "codes.md: line 4: a list line this page cannot show"},
      {"# T\n\n.rebuilding ends the name.\n", "codes.md: line 3: a text that begins with \".\""},
      {"# T\n\n# U\n", "codes.md: line 3: a second title"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markdown);
    TempDir dir;
    const Made made = make_page(dir, c.markdown);
    EXPECT_EQ(made.maker.exit_status, 1);
    EXPECT_EQ(made.maker.output, "");
    EXPECT_EQ(made.maker.errors.rfind(std::string("codes-man-page: ") + c.why, 0), 0u)
        << made.maker.errors;
  }
}

// The demo's damaged file stops every run with 123, a forced one too; the document's advice for
// 123 is the checker's (the salvage), not the forced run that fails again.
TEST(CodesPageTest, TheAdviceFor123IsTheCheckers) {
  TempDir dir;
  for (const demo::DemoFile& f : demo::damaged_set()) dir.write(f.name, f.bytes);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{demo::kDamagedParameterFile},
        std::vector<std::string>{"--force", demo::kDamagedParameterFile}}) {
    // The line on standard error names the files, as the checker's advice does (below).
    EXPECT_TRUE(
        run_rebuild_output(
            dir, args,
            "qvault-rebuild: cannot read NOTES.DAT (file 0): a record mark is damaged, or a record "
            "runs past the end of the file. Copy every readable record into a new directory with "
            "qvault-salvage DAMAGED.PAR NOTES.DAT.salvaged, then run qvault-rebuild DAMAGED.PAR "
            "there.\n")
            .ends_with("End Of Rebuild - Error Code 123  File 0\n"));
  }
  const std::string report = run_check(dir, {demo::kDamagedParameterFile}).output;
  const std::string lead =
      "qvault-rebuild stops on this file with error 123 on every run and "
      "leaves it as it is. ";
  const std::size_t at = report.find(lead);
  ASSERT_NE(at, std::string::npos) << report;
  std::string advice = report.substr(at + lead.size());
  advice = advice.substr(0, advice.find(" ("));  // without its pointer to the document
  EXPECT_EQ(advice,
            "Copy every readable record into a new directory with qvault-salvage DAMAGED.PAR "
            "NOTES.DAT.salvaged, then run qvault-rebuild DAMAGED.PAR there")
      << "the checker's advice is the rebuild's";
  ASSERT_TRUE(advice.starts_with("Copy every readable record")) << advice;
  // The checker names the files of the set; the document has the words the user puts in.
  for (const auto& [named, generic] :
       {std::pair<std::string, std::string>{"qvault-salvage " +
                                                std::string(demo::kDamagedParameterFile) + " " +
                                                "NOTES.DAT.salvaged",
                                            "qvault-salvage PARAMETER-FILE DIRECTORY"},
        {"qvault-rebuild " + std::string(demo::kDamagedParameterFile), "qvault-rebuild"}}) {
    const std::size_t named_at = advice.find(named);
    ASSERT_NE(named_at, std::string::npos) << advice;
    advice.replace(named_at, named.size(), generic);
  }

  std::string row;
  for (const std::string& line :
       lines_of(read_file(std::string(QVAULT_SOURCE_DIR) + "/docs/codes.md"))) {
    if (line.starts_with("| 123 |")) row = line;
  }
  ASSERT_FALSE(row.empty()) << "no row of its own for 123 in docs/codes.md";
  const std::string what_to_do = markdown_text(row.substr(row.rfind('|', row.size() - 2) + 1));
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  EXPECT_NE(lower(what_to_do).find(lower(advice)), std::string::npos)
      << "docs/codes.md: " << what_to_do << "\nqvault-check: " << advice;
  EXPECT_EQ(what_to_do.find("--force"), std::string::npos) << what_to_do;
}

}  // namespace
}  // namespace qv::test
