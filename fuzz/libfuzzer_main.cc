// fuzz/libfuzzer_main.cc: libFuzzer's entry point for one target; the build names the target
// function with QVAULT_FUZZ_TARGET (one executable per target, fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>

#include "fuzz/targets.h"

#ifndef QVAULT_FUZZ_TARGET
#error "QVAULT_FUZZ_TARGET names the target function, e.g. qv::fuzz::param_file_one_input"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QVAULT_FUZZ_TARGET(data, size);
  return 0;
}
