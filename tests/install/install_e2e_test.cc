// tests/install/install_e2e_test.cc: `cmake --install` of this build into a temporary prefix, and
// the installed programs run from there: they repair and check a file set exactly as the built
// ones do. The man pages (gzipped, each naming the others), the documents, the licence and the
// changelog, the bash completions, the help's pointer to what is installed, and the .deb that
// CPack makes of the same (lintian finds no error and no warning in it). Install and package
// also work after a build of only what scripts/demo builds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/check/check_fixture.h"
#include "tests/support/run_program.h"

namespace qv::test {
namespace {

const std::string kDocDir = "share/doc/qvault-rebuild";

// Goes through /bin/sh so that the commands below can use quotes, globs and pipes. For a pipeline,
// exit_status is that of its last command.
ProgramResult shell(const TempDir& dir, const std::string& command) {
  return run_binary("/bin/sh", dir, {"-c", command});
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// True only for a regular file, reached through symlinks, that has its owner's execute bit; a
// missing path makes stat fail and gives false.
bool executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string source_text(const std::string& name) {
  std::ifstream in(std::string(QVAULT_SOURCE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `cmake --install BUILD --prefix PREFIX`; the result of the command.
ProgramResult install(const TempDir& prefix, const std::string& build = QVAULT_BUILD_DIR) {
  return shell(prefix, "cmake --install " + quoted(build) + " --prefix " + quoted(prefix.path()));
}

// The text of a gzipped file of `dir`, "" (and a failure) when it is no gzip file.
std::string gunzip(const TempDir& dir, const std::string& name) {
  const ProgramResult got = shell(dir, "gzip -dc " + quoted(name));
  EXPECT_EQ(got.exit_status, 0) << name << ": " << got.errors;
  return got.output;
}

struct Page {
  std::string name;  // qvault-rebuild
  std::string section;
  std::string path() const { return "share/man/man" + section + "/" + name + "." + section; }
};

const std::vector<Page>& pages() {
  static const std::vector<Page> all = {{"qvault-rebuild", "1"},
                                        {"qvault-check", "1"},
                                        {"qvault-salvage", "1"},
                                        {"qvault-parameter-file", "5"},
                                        {"qvault-codes", "7"}};
  return all;
}

// The pages a man page's SEE ALSO section names: "\fBqvault-check\fR(1)" as "qvault-check(1)".
std::set<std::string> see_also(const std::string& roff) {
  std::set<std::string> names;
  const std::size_t at = roff.find("\n.SH SEE ALSO\n");
  if (at == std::string::npos) return names;
  const std::size_t end = roff.find("\n.SH ", at + 1);
  const std::string section = roff.substr(at, end == std::string::npos ? end : end - at);
  for (std::size_t bold = 0; (bold = section.find("\\fB", bold)) != std::string::npos;) {
    const std::size_t roman = section.find("\\fR", bold);
    if (roman == std::string::npos) break;
    const std::string after = section.substr(roman + 3, 3);  // "(1)"
    if (after.size() == 3 && after[0] == '(' &&
        std::isdigit(static_cast<unsigned char>(after[1])) && after[2] == ')') {
      names.insert(section.substr(bold + 3, roman - bold - 3) + after);
    }
    bold = roman;
  }
  return names;
}

// The words of a line, without the punctuation around them.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    while (!word.empty() && std::string(".,;:()").find(word.back()) != std::string::npos)
      word.pop_back();
    while (!word.empty() && word.front() == '(') word.erase(0, 1);
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

// The targets of the relative links of a markdown text, without their "#part".
std::vector<std::string> link_targets(const std::string& text) {
  std::vector<std::string> targets;
  for (std::size_t at = 0; (at = text.find("](", at)) != std::string::npos; at += 2) {
    const std::size_t end = text.find(')', at);
    std::string target = text.substr(at + 2, end - at - 2);
    target = target.substr(0, target.find('#'));
    if (!target.empty() && target.find(':') == std::string::npos) targets.push_back(target);
  }
  return targets;
}

TEST(InstallE2eTest, InstalledProgramsRunFromThePrefix) {
  TempDir prefix;
  const ProgramResult installed_files = install(prefix);
  ASSERT_EQ(installed_files.exit_status, 0) << installed_files.output << installed_files.errors;
  const std::string rebuild = prefix.file("bin/qvault-rebuild");
  const std::string check = prefix.file("bin/qvault-check");
  const std::string salvage = prefix.file("bin/qvault-salvage");
  ASSERT_TRUE(executable(rebuild));
  ASSERT_TRUE(executable(check));
  ASSERT_TRUE(executable(salvage));

  // The same run and the same report as the built programs', on the same files.
  TempDir built;
  TempDir installed;
  for (const auto& [name, bytes] : checkfix::unrepaired_set()) {
    built.write(name, bytes);
    installed.write(name, bytes);
  }
  const ProgramResult built_run = run_rebuild(built);
  const ProgramResult installed_run = run_binary(rebuild, installed, {});
  EXPECT_EQ(installed_run.exit_status, 0);
  EXPECT_EQ(installed_run.output, built_run.output);
  EXPECT_EQ(installed_run.errors, "");
  for (const std::string& name : built.list())
    EXPECT_EQ(installed.read(name), built.read(name)) << name;
  const ProgramResult report = run_binary(check, installed, {});
  EXPECT_EQ(report.exit_status, 0) << report.output;
  EXPECT_EQ(report.output, run_check(built).output);
  EXPECT_EQ(run_binary(rebuild, installed, {"--version"}).output,
            "qvault-rebuild 4.3 (q-vault REBUILD VERSION 4.3 Release B-Brevlan 5.0)\n");
  // One version for the three programs: each --version line begins with its name and 4.3.
  EXPECT_EQ(run_binary(check, installed, {"--version"}).output.rfind("qvault-check 4.3 (", 0), 0u);
  EXPECT_EQ(run_binary(salvage, installed, {"--version"}).output.rfind("qvault-salvage 4.3 (", 0),
            0u);
  // The salvage of the same set into a directory of the prefix: the same report as the built
  // program's.
  TempDir salvaged_built;
  TempDir salvaged_installed;
  const ProgramResult built_salvage =
      run_binary(QVAULT_SALVAGE_BINARY, built, {"TABLEDEF.DAT", salvaged_built.path()});
  const ProgramResult installed_salvage =
      run_binary(salvage, installed, {"TABLEDEF.DAT", salvaged_installed.path()});
  ASSERT_EQ(built_salvage.exit_status, 0) << built_salvage.output << built_salvage.errors;
  EXPECT_EQ(installed_salvage.exit_status, 0) << installed_salvage.errors;
  ASSERT_FALSE(salvaged_built.list().empty());
  EXPECT_EQ(installed_salvage.output.size(), built_salvage.output.size());
  for (const std::string& name : salvaged_built.list())
    EXPECT_EQ(salvaged_installed.read(name), salvaged_built.read(name)) << name;
}

// Every man page, made by scdoc at build time, is installed gzipped (as Debian's policy wants
// it), and its SEE ALSO names every other page.
TEST(InstallE2eTest, ManPagesAreGzippedAndNameEachOther) {
  TempDir prefix;
  ASSERT_EQ(install(prefix).exit_status, 0);
  for (const Page& page : pages()) {
    SCOPED_TRACE(page.path());
    EXPECT_FALSE(prefix.exists(page.path())) << "installed without compression";
    const std::string text = gunzip(prefix, page.path() + ".gz");
    EXPECT_NE(text.find(".TH \"" + page.name + "\" \"" + page.section + "\""), std::string::npos)
        << text.substr(0, 300);
    EXPECT_NE(text.find(".SH NAME\n.P\n" + page.name + " - "), std::string::npos);
    std::set<std::string> others;
    for (const Page& other : pages()) {
      if (other.name != page.name) others.insert(other.name + "(" + other.section + ")");
    }
    EXPECT_EQ(see_also(text), others);
  }
  EXPECT_NE(
      gunzip(prefix, "share/man/man1/qvault-rebuild.1.gz").find("\\fB--backup\\fR \\fIDIR\\fR"),
      std::string::npos);
}

// The help's pointer to every code, of the rebuild and of the checker, names a man page that the
// install puts there, and no path that it does not install.
TEST(InstallE2eTest, TheHelpPointsToWhatIsInstalled) {
  TempDir prefix;
  ASSERT_EQ(install(prefix).exit_status, 0);
  for (const char* program : {"bin/qvault-rebuild", "bin/qvault-check"}) {
    SCOPED_TRACE(program);
    const ProgramResult help = run_binary(prefix.file(program), prefix, {"--help"});
    ASSERT_EQ(help.exit_status, 0);
    const std::size_t at = help.output.find("\nEvery code: ");
    ASSERT_NE(at, std::string::npos) << help.output;
    const std::string line = help.output.substr(at + 1, help.output.find('\n', at + 1) - at - 1);
    const std::vector<std::string> words = words_of(line);
    int named = 0;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] != "man") continue;
      ++named;
      const std::string& name = words[i + 1];
      const ProgramResult found = shell(prefix, "ls share/man/man*/" + name + ".[0-9].gz");
      ASSERT_EQ(found.exit_status, 0) << "man " << name << " is not installed: " << line;
      // The page holds the codes: the entry of one of them and the fatal stops.
      const std::string text = gunzip(prefix, found.output.substr(0, found.output.find('\n')));
      EXPECT_NE(text.find("\\fB123\\fR"), std::string::npos) << "man " << name << " has no codes";
      EXPECT_NE(text.find("fatal error #N"), std::string::npos) << "man " << name;
    }
    EXPECT_GT(named, 0) << line;
    for (const std::string& word : words) {
      if (word.find('/') != std::string::npos) {
        EXPECT_TRUE(exists(prefix.file(word))) << word << " in: " << line;
      }
    }
  }
}

// The documents, the licence as the copyright file and the changelog, under
// share/doc/qvault-rebuild; every link of an installed document leads to a file installed beside
// it.
TEST(InstallE2eTest, DocumentsLicenceAndChangelogAreInstalled) {
  TempDir prefix;
  ASSERT_EQ(install(prefix).exit_status, 0);
  EXPECT_EQ(prefix.read_text(kDocDir + "/copyright"), source_text("LICENSE"));
  EXPECT_NE(source_text("LICENSE").find("Copyright (c) 2027 q-vault developers"),
            std::string::npos);
  EXPECT_EQ(gunzip(prefix, kDocDir + "/changelog.Debian.gz"), source_text("docs/debian/changelog"));
  for (const char* name : {"codes.md", "checker.md", "salvage.md", "reliability.md",
                           "parameter_file.md", "data_file_format.md", "index_format.md"}) {
    SCOPED_TRACE(name);
    const std::string text = prefix.read_text(kDocDir + "/" + name);
    EXPECT_EQ(text, source_text(std::string("docs/") + name));
    for (const std::string& target : link_targets(text)) {
      EXPECT_TRUE(prefix.exists(kDocDir + "/" + target)) << target;
    }
  }
}

// Bash completions: sourced, they register for the three programs and offer what each word can
// be: options, a directory, a file, nothing.
TEST(InstallE2eTest, BashCompletionsOfTheThreePrograms) {
  TempDir prefix;
  ASSERT_EQ(install(prefix).exit_status, 0);
  // A parameter file and a directory to complete, in the prefix that the shell runs in.
  prefix.write_text("PARAMS.PAR", "");
  ASSERT_EQ(shell(prefix, "mkdir out").exit_status, 0);
  const ProgramResult registered =
      run_binary("/bin/bash", prefix,
                 {"-c",
                  "set -e; for f in share/bash-completion/completions/*; do . \"$f\"; done; "
                  "complete -p qvault-rebuild qvault-check qvault-salvage"});
  EXPECT_EQ(registered.exit_status, 0) << registered.errors;
  EXPECT_EQ(registered.output,
            "complete -o filenames -F _qvault_rebuild qvault-rebuild\n"
            "complete -o filenames -F _qvault_check qvault-check\n"
            "complete -o filenames -F _qvault_salvage qvault-salvage\n");

  struct Case {
    const char* words;  // the command line; the last word is the one being completed
    const char* offered;
  };
  const Case cases[] = {
      {"qvault-rebuild --ba", "--backup"},
      {"qvault-check --j", "--json"},
      {"qvault-check --p", "--progress"},
      {"qvault-check --n", "--no-progress"},
      {"qvault-check --v", "--verbose --version"},
      {"qvault-salvage --", "--json --replace --only --help --version"},
      {"qvault-salvage --r", "--replace"},
      {"qvault-salvage P", "PARAMS.PAR"},                    // the parameter file
      {"qvault-salvage --json P", "PARAMS.PAR"},             // after an option too
      {"qvault-salvage --only P", "PARAMS.PAR"},             // a data file for --only
      {"qvault-salvage --only X P", "PARAMS.PAR"},           // --only's name is no argument
      {"qvault-salvage PARAMS.PAR o", "out"},                // the output directory
      {"qvault-salvage PARAMS.PAR P", ""},                   // a file is no directory
      {"qvault-salvage --only X PARAMS.PAR o", "out"},       //
      {"qvault-salvage PARAMS.PAR --j", "--json"},           // options after a name too
      {"qvault-salvage PARAMS.PAR out --r", "--replace"},    // and after both names
      {"qvault-salvage PARAMS.PAR --json o", "out"},         // an option is no name
      {"qvault-salvage PARAMS.PAR --only X o", "out"},       // nor is --only's name
      {"qvault-salvage PARAMS.PAR --only P", "PARAMS.PAR"},  // a data file for --only there
      {"qvault-salvage -- --j", ""},                         // no option after "--"
      {"qvault-salvage PARAMS.PAR -- --j", ""},              //
      {"qvault-salvage -- PARAMS.PAR o", "out"},             // "--" is no name
      {"qvault-salvage PARAMS.PAR out P", ""},               // nothing after the two
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    const std::string words = c.words;
    const std::string program = words.substr(0, words.find(' '));
    std::string function = "_" + program;
    for (char& ch : function) {
      if (ch == '-') ch = '_';
    }
    const std::string script = "set -e; . share/bash-completion/completions/" + program +
                               "; set +e; COMP_WORDS=(" + words +
                               "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); " + function +
                               "; echo \"${COMPREPLY[*]}\"";
    const ProgramResult got = run_binary("/bin/bash", prefix, {"-c", script});
    EXPECT_EQ(got.exit_status, 0) << got.errors;
    EXPECT_EQ(got.output, std::string(c.offered) + "\n");
  }
}

// The .deb of the same files: its fields, its files, the man pages gzipped.
ProgramResult pack(const TempDir& out, const std::string& build = QVAULT_BUILD_DIR) {
  return shell(
      out, "cpack --config " + quoted(build + "/CPackConfig.cmake") + " -B " + quoted(out.path()));
}

void expect_deb_holds_the_install(const TempDir& out) {
  const ProgramResult contents = shell(out, "dpkg-deb -c *.deb | awk '{print $6}' | sort");
  ASSERT_EQ(contents.exit_status, 0) << contents.errors;
  std::vector<std::string> paths = {"./usr/bin/qvault-rebuild",
                                    "./usr/bin/qvault-check",
                                    "./usr/bin/qvault-salvage",
                                    "./usr/share/bash-completion/completions/qvault-rebuild",
                                    "./usr/share/bash-completion/completions/qvault-check",
                                    "./usr/share/bash-completion/completions/qvault-salvage",
                                    "./usr/share/doc/qvault-rebuild/copyright",
                                    "./usr/share/doc/qvault-rebuild/changelog.Debian.gz",
                                    "./usr/share/doc/qvault-rebuild/codes.md",
                                    "./usr/share/lintian/overrides/qvault-rebuild"};
  for (const Page& page : pages()) paths.push_back("./usr/" + page.path() + ".gz");
  for (const std::string& path : paths) {
    EXPECT_NE(contents.output.find(path + "\n"), std::string::npos) << path << "\n"
                                                                    << contents.output;
  }
}

TEST(InstallE2eTest, CPackMakesADebOfTheSame) {
  TempDir out;
  const ProgramResult packed = pack(out);
  ASSERT_EQ(packed.exit_status, 0) << packed.output << packed.errors;
  expect_deb_holds_the_install(out);
  const ProgramResult fields =
      shell(out, "dpkg-deb -f *.deb Package Version Depends Maintainer Section");
  EXPECT_EQ(fields.output,
            "Package: qvault-rebuild\nVersion: 4.3.0-1\nDepends: libc6, libstdc++6, libgcc-s1, "
            "libxxhash0\nMaintainer: q-vault developers <maintainers@q-vault.invalid>\n"
            "Section: utils\n");
  // The changelog's newest entry is of this version.
  const std::string changelog = source_text("docs/debian/changelog");
  EXPECT_TRUE(changelog.starts_with("qvault-rebuild (4.3.0-1) ")) << changelog.substr(0, 80);
  // The summary, the first line of the description, names the three programs.
  const ProgramResult summary = shell(out, "dpkg-deb -f *.deb Description | head -n 1");
  for (const char* program : {"qvault-rebuild", "qvault-check", "qvault-salvage"})
    EXPECT_NE(summary.output.find(program), std::string::npos) << summary.output;
}

// lintian, where it is installed (scripts/check-package installs it and runs the same check).
TEST(InstallE2eTest, LintianFindsNoErrorOrWarningInTheDeb) {
  TempDir out;
  if (shell(out, "command -v lintian").exit_status != 0) {
    GTEST_SKIP() << "lintian is not installed (scripts/check-package installs it)";
  }
  ASSERT_EQ(pack(out).exit_status, 0);
  const ProgramResult lint = shell(out, "lintian --fail-on error,warning *.deb");
  EXPECT_EQ(lint.exit_status, 0) << lint.output << lint.errors;
  EXPECT_EQ(lint.output, "");
}

// scripts/demo builds only the programs and its own tools, not everything: `cmake --install` and
// cpack work after that too. A fresh build directory, configured and built with the demo's own
// command lines (read from the script, so that the test follows it).
TEST(InstallE2eTest, InstallAndPackageWorkAfterWhatTheDemoBuilds) {
  const std::string demo = source_text("scripts/demo");
  std::string configure;
  std::string build;
  std::size_t at = 0;
  for (std::size_t end; (end = demo.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = demo.substr(at, end - at);
    if (line.starts_with("cmake -S ")) configure = line;
    if (line.starts_with("cmake --build ")) build = line;
  }
  ASSERT_NE(configure.find(" -B build/release "), std::string::npos) << configure;
  ASSERT_NE(build.find(" build/release "), std::string::npos) << build;
  TempDir work;
  const std::string dir = work.file("build");
  auto in_dir = [&dir](std::string line) {
    return line.replace(line.find("build/release"), 13, quoted(dir));
  };
  // Two jobs at most: the suite runs beside it.
  const ProgramResult built =
      shell(work, "cd " + quoted(QVAULT_SOURCE_DIR) + " && " + in_dir(configure) +
                      " && CMAKE_BUILD_PARALLEL_LEVEL=2 " + in_dir(build));
  ASSERT_EQ(built.exit_status, 0) << built.output << built.errors;
  ASSERT_FALSE(exists(dir + "/tests")) << "the demo builds no tests";

  TempDir prefix;
  const ProgramResult installed = install(prefix, dir);
  ASSERT_EQ(installed.exit_status, 0) << installed.output << installed.errors;
  EXPECT_TRUE(executable(prefix.file("bin/qvault-salvage")));
  for (const Page& page : pages()) EXPECT_TRUE(prefix.exists(page.path() + ".gz")) << page.path();
  EXPECT_TRUE(prefix.exists(kDocDir + "/changelog.Debian.gz"));

  TempDir out;
  const ProgramResult packed = pack(out, dir);
  ASSERT_EQ(packed.exit_status, 0) << packed.output << packed.errors;
  expect_deb_holds_the_install(out);
}

}  // namespace
}  // namespace qv::test
