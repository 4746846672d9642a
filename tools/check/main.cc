// tools/check/main.cc: qvault-check's entry point on the real platform.
#include <cstdio>

#include "files/posix_platform.h"
#include "tools/check/checker.h"

int main(int argc, char** argv) {
  qv::PosixPlatform platform;
  const qv::check::Outcome outcome = qv::check::check_main(platform, argc, argv);
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  return outcome.status;
}
