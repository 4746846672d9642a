// tools/check/main.cc: qvault-check's entry point on the real platform: POSIX files with the read
// caches in front (platform/read_cache_platform.h, the default sizes: 11 MiB of blocks). A report
// that cannot be written in full (a full disk, a closed pipe) ends the check with status 2: a
// consistent set must never be claimed by a report that did not arrive. With --progress, or by
// default when standard error is a terminal (the report is written only at the end, so a
// terminal on standard output takes nothing in between), a check that takes more than a second
// shows which file it reads and how far (platform/progress_platform.h), on standard error only:
// rewritten in place on a terminal, else a line added at most once a second.
#include <cstdio>

#include "platform/posix_platform.h"
#include "platform/progress_platform.h"
#include "platform/read_cache_platform.h"
#include "tools/check/checker.h"
#include "tools/check/open_failure.h"

int main(int argc, char** argv) {
  qv::PosixPlatform posix;
  qv::ReadCachePlatform files(posix, qv::ReadCachePlatform::Sizes{});
  qv::check::ask_file_system_for_causes();
  qv::ProgressPlatform::Settings settings;
  settings.program = "qvault-check";
  settings.read_only_opens = true;
  settings.quiet_start = std::chrono::seconds(1);
  settings.terminal = qv::stderr_is_terminal();
  qv::ProgressPlatform progress(files, settings);
  const qv::check::Outcome outcome = qv::check::check_main(
      files, argc, argv, qv::check::ProgressChoice{&progress, qv::stderr_is_terminal()});
  progress.clear();
  const bool written =
      std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout) == outcome.out.size() &&
      std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  if (!written) {
    std::fputs("qvault-check: the report could not be written to standard output\n", stderr);
    return qv::check::kStatusCannotCheck;
  }
  return outcome.status;
}
