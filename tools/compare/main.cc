// tools/compare/main.cc: qvault-compare's entry point on the real platform.
//   qvault-compare A B    two engine files, or two directories of them compared by name
// Exit status 0 when they are the same, 1 when they differ (a line names the first difference of
// each file that differs), 2 when something cannot be read or the arguments are wrong. Files are
// read through the platform, without its caches: every comparison reads forwards once through
// windows of its own.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/posix_platform.h"
#include "tools/compare/directory_compare.h"
#include "tools/compare/engine_file_compare.h"

namespace {

constexpr const char* kUsage =
    "usage: qvault-compare A B\n"
    "Compares two engine files, or every engine file of two directories by name, and tells the\n"
    "first difference of each; node tail bytes, which no reader reads, may differ.\n"
    "Exit status: 0 the same, 1 different, 2 an error.\n";

bool is_directory(const char* path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return static_cast<int>(qv::compare::Verdict::kError);
  }
  qv::PosixPlatform posix;
  const std::string a = argv[1];
  const std::string b = argv[2];
  const bool directories = is_directory(argv[1]);
  if (directories != is_directory(argv[2])) {
    std::fprintf(stderr, "qvault-compare: %s is a directory and %s is not\n",
                 (directories ? argv[1] : argv[2]), (directories ? argv[2] : argv[1]));
    return static_cast<int>(qv::compare::Verdict::kError);
  }
  if (directories) {
    const qv::compare::SetComparison s = qv::compare::compare_engine_directories(posix, a, b);
    const std::string report = qv::compare::describe(s);
    std::fputs(report.c_str(), s.error.empty() ? stdout : stderr);
    return static_cast<int>(s.verdict);
  }
  const qv::compare::Comparison c = qv::compare::compare_engine_files(posix, a, b);
  if (c.verdict == qv::compare::Verdict::kError) {
    std::fprintf(stderr, "qvault-compare: %s\n", c.what.c_str());
  } else {
    std::printf("%s and %s: %s\n", argv[1], argv[2], qv::compare::describe(c).c_str());
  }
  return static_cast<int>(c.verdict);
}
