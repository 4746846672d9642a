// tools/salvage/main.cc: qvault-salvage's entry point on the real platform: the input through
// the POSIX platform without the read caches (every byte is read once, in large pieces), the output
// through the POSIX output directory.
#include <cstdio>

#include "platform/posix_platform.h"
#include "tools/salvage/posix_output.h"
#include "tools/salvage/salvage.h"

int main(int argc, char** argv) {
  qv::PosixPlatform platform;
  const auto open_output = [](const std::string& path,
                              std::string& why) -> std::unique_ptr<qv::salvage::OutputDirectory> {
    auto out = std::make_unique<qv::salvage::PosixOutputDirectory>(path);
    if (out->ok()) return out;
    why = out->last_error();
    return nullptr;
  };
  const qv::salvage::Outcome outcome =
      qv::salvage::salvage_main(platform, open_output, argc, argv);
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  return outcome.status;
}
