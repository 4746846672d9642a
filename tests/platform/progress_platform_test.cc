// tests/files/progress_platform_test.cc: the progress line over the in-memory platform, its
// lines caught in a temporary file: a file the run found is shown while it is read forward, the
// files the run creates never are (however they are created), and a line of the program's own
// on standard error clears the line first.
#include "platform/progress_platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/fixtures/fake_platform.h"

namespace qv {
namespace {

using test::FakePlatform;

// The progress line's output, read back from a temporary file.
class Lines {
 public:
  Lines() : file_(std::tmpfile()) {}
  ~Lines() {
    if (file_ != nullptr) std::fclose(file_);
  }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;
  int fd() const { return ::fileno(file_); }
  std::string text() const {
    std::string t;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) t += static_cast<char>(c);
    return t;
  }

 private:
  std::FILE* file_;
};

ProgressPlatform::Settings settings_to(const Lines& lines, bool terminal) {
  ProgressPlatform::Settings s;
  s.program = "qvault-rebuild";
  s.error_fd = lines.fd();
  s.terminal = terminal;
  return s;
}

// Reads `name` forward from its start as a scan does, 256 reads of 64 bytes.
void scan(Platform& os, const char* name) {
  const int h = os.open_existing(name);
  ASSERT_GE(h, 0);
  std::vector<std::uint8_t> buffer(64);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(os.read(h, buffer.data(), buffer.size()), 64);
  EXPECT_TRUE(os.close(h));
}

enum class Made { kFound, kCreateTruncate, kCreateNew };

TEST(ProgressPlatform, ShowsTheFilesItFoundAndNeverThoseItCreated) {
  const struct {
    const char* what;
    Made made;
  } kCases[] = {{"found", Made::kFound},
                {"created by create_truncate", Made::kCreateTruncate},
                {"created by create_new", Made::kCreateNew}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FakePlatform base;
    if (c.made == Made::kFound) base.files["F.IDX"] = FakePlatform::Bytes(1 << 16, 1);
    Lines lines;
    ProgressPlatform os(base, settings_to(lines, false));
    if (c.made != Made::kFound) {
      const int h =
          c.made == Made::kCreateNew ? os.create_new("F.IDX") : os.create_truncate("F.IDX");
      ASSERT_GE(h, 0);
      const FakePlatform::Bytes bytes(1 << 16, 1);
      ASSERT_EQ(os.write(h, bytes.data(), bytes.size()), 1 << 16);
      ASSERT_TRUE(os.close(h));
    }
    scan(os, "F.IDX");
    const std::string shown = lines.text();
    if (c.made == Made::kFound) {
      EXPECT_EQ(shown.rfind("qvault-rebuild: F.IDX ", 0), 0u) << shown;
    } else {
      EXPECT_EQ(shown, "");
    }
  }
}

TEST(ProgressPlatform, ALineOnStandardErrorClearsTheProgressLineFirst) {
  FakePlatform base({{"BIG.DAT", FakePlatform::Bytes(1 << 16, 1)}});
  Lines lines;
  ProgressPlatform os(base, settings_to(lines, true));
  scan(os, "BIG.DAT");
  const std::string shown = lines.text();
  ASSERT_EQ(shown.rfind("\rqvault-rebuild: BIG.DAT ", 0), 0u) << shown;
  os.error_write("a line\n", 7);
  EXPECT_EQ(base.errors, "a line\n");
  EXPECT_EQ(lines.text(), shown + "\r\033[K");
}

// The pass the program names stands in place of the file's name, and a pass of "" gives the
// file's name back; on a terminal and off it.
TEST(ProgressPlatform, NamesThePassItIsTold) {
  const struct {
    const char* pass;
    const char* begins;
  } kCases[] = {
      {"rescan of BIG.DAT", "qvault-rebuild: rescan of BIG.DAT: "},
      {"loading K1.IDX, index 1 of 2", "qvault-rebuild: loading K1.IDX, index 1 of 2: "},
      {"", "qvault-rebuild: BIG.DAT "},
  };
  for (const bool terminal : {false, true}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.pass) + (terminal ? " on a terminal" : ""));
      FakePlatform base({{"BIG.DAT", FakePlatform::Bytes(1 << 16, 1)}});
      Lines lines;
      ProgressPlatform os(base, settings_to(lines, terminal));
      os.set_pass("loading OTHER.IDX, index 2 of 2");
      os.set_pass(c.pass);
      scan(os, "BIG.DAT");
      std::string shown = lines.text();
      if (terminal) {
        ASSERT_EQ(shown.rfind('\r', 0), 0u) << shown;
        shown.erase(0, 1);
      }
      EXPECT_EQ(shown.rfind(c.begins, 0), 0u) << shown;
      EXPECT_EQ(shown.substr(std::string(c.begins).size(), 8), "6% read,") << shown;  // 64 of 1024 reads
    }
  }
}

}  // namespace
}  // namespace qv
