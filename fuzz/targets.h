// fuzz/targets.h: the fuzz targets, one per input format. Each takes one input, runs the code it
// aims at against an in-memory platform and checks properties of what happened; a broken property
// goes to the failure handler of fuzz/fuzz_support.h. The same functions serve libFuzzer
// (fuzz/libfuzzer_main.cc) and the replay of every corpus entry in the test suite.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::fuzz {

// The parameter file reader: the input is the parameter file's text.
void param_file_one_input(const std::uint8_t* data, std::size_t size);
// A whole rebuild run over the file set of fuzz/fuzz_support.h, one data file's bytes from the
// input (the first byte chooses which, and how the run starts).
void rebuild_run_one_input(const std::uint8_t* data, std::size_t size);
// open_file and its header checks on an index file from the input (the first two bytes choose
// the mode and the file number).
void open_index_one_input(const std::uint8_t* data, std::size_t size);
// qvault-check over the consistent file set with one file's bytes from the input (the first byte
// chooses which).
void check_one_input(const std::uint8_t* data, std::size_t size);
// qvault-salvage over the file set with one data file's bytes from the input (the first byte
// chooses which, the second an unreadable sector).
void salvage_one_input(const std::uint8_t* data, std::size_t size);

}  // namespace qv::fuzz
