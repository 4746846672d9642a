// tests/salvage/salvage_fixture.h: what the salvage tests share: a parameter file of one data
// file with one index, the salvage of it in process (input in a FakePlatform, possibly with
// unreadable sectors, output in memory), the reading of a lost-and-found file, and the proof
// that the salvaged files rebuild into a consistent set.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "files/coding.h"
#include "tools/fixtures/fake_platform.h"
#include "tests/support/run_program.h"
#include "tools/fixtures/unreadable_platform.h"
#include "tools/enginefile/engine_files.h"
#include "tools/salvage/memory_output.h"
#include "tools/salvage/salvage.h"

namespace qv::salvage::test {

using Bytes = enginefile::Bytes;
using Files = std::map<std::string, Bytes>;

inline constexpr const char* kPar = "P.PAR";
inline constexpr const char* kData = "D.DAT";
inline constexpr const char* kIndex = "D.IDX";
inline constexpr std::uint16_t kFixedLength = 40;
inline constexpr std::uint16_t kFixedPart = 16;  // of a variable-length record: the key is in it

// Data file 0 with one index on its bytes 0-7 (duplicates allowed), node size 256.
inline std::string parameter_text(bool variable, std::uint16_t record_length) {
  enginefile::ParameterFile p;
  enginefile::DataFileLine d;
  d.number = 0;
  d.name = kData;
  d.record_length = record_length;
  d.file_mode = variable ? 4 : 0;
  enginefile::IndexLine i;
  i.key_number = 1;
  i.name = kIndex;
  i.key_length = 12;
  i.duplicate_flag = 1;
  i.segments = {{0, 8, 0}};
  d.indexes = {i};
  p.data_files = {d};
  return enginefile::parameter_text(p);
}

inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Salvaged {
  Report report;
  Files out;  // the committed output files
};

// Salvages the data files of kPar from `os` (a FakePlatform, or a platform over one) into `out`.
inline Salvaged salvage(Platform& os, MemoryOutputDirectory& out,
                        std::vector<std::string> only = {}) {
  Options options;
  options.parameter_file = kPar;
  options.output_directory = out.path();
  options.only = std::move(only);
  Salvaged s{run_salvage(os, out, options), {}};
  EXPECT_EQ(out.partial_count(), 0u) << "a file was left half-written";
  s.out = out.files;
  return s;
}
inline Salvaged salvage(Platform& os) {
  MemoryOutputDirectory out;
  return salvage(os, out);
}

struct Piece {
  std::uint32_t offset = 0;
  Bytes bytes;
};

// The pieces of a lost-and-found file; a malformed file fails the test.
inline std::vector<Piece> lost_pieces(const Bytes& lost) {
  std::vector<Piece> pieces;
  for (std::size_t at = 0; at < lost.size();) {
    if (lost.size() - at < 8) {
      ADD_FAILURE() << "a piece prefix is cut off at " << at;
      break;
    }
    const std::uint32_t offset = load_u32_le(lost.data() + at);
    const std::uint32_t length = load_u32_le(lost.data() + at + 4);
    at += 8;
    if (lost.size() - at < length) {
      ADD_FAILURE() << "a piece is cut off at " << at;
      break;
    }
    pieces.push_back(Piece{offset, Bytes(lost.begin() + static_cast<std::ptrdiff_t>(at),
                                         lost.begin() + static_cast<std::ptrdiff_t>(at + length))});
    at += length;
  }
  return pieces;
}

// Every piece holds the input's bytes at its offset, and the pieces follow file order.
inline ::testing::AssertionResult pieces_are_input(const Bytes& lost, const Bytes& input) {
  std::uint64_t previous_end = 0;
  for (const Piece& p : lost_pieces(lost)) {
    if (p.offset < previous_end) {
      return ::testing::AssertionFailure() << "piece at " << p.offset << " out of order";
    }
    if (p.offset + p.bytes.size() > input.size() ||
        !std::equal(p.bytes.begin(), p.bytes.end(), input.begin() + p.offset)) {
      return ::testing::AssertionFailure() << "piece at " << p.offset << " is not the input's";
    }
    previous_end = p.offset + p.bytes.size();
  }
  return ::testing::AssertionSuccess();
}

// The rebuild over the salvaged files alone ends with "." and the checker finds the result
// consistent.
inline ::testing::AssertionResult rebuilds_consistent(const Files& salvaged) {
  qv::test::FakePlatform os(salvaged);
  const qv::test::InProcessResult run = qv::test::run_in_process(os, {kPar});
  const std::string verdict = qv::test::run_verdict();
  if (!run.exited || os.console.size() < verdict.size() ||
      os.console.compare(os.console.size() - verdict.size(), verdict.size(), verdict) != 0) {
    return ::testing::AssertionFailure() << "the rebuild of the salvaged files:\n" << os.console;
  }
  return qv::test::check_consistent(os, {kPar});
}

}  // namespace qv::salvage::test
