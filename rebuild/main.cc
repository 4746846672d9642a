// rebuild/main.cc: qvault-rebuild's entry point on the real platform.
#include "files/posix_platform.h"
#include "rebuild/entry_point.h"

int main(int argc, char** argv) {
  static qv::PosixPlatform platform;
  return qv::rebuild_main(platform, argc, argv);
}
