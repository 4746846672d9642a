// fuzz/salvage_fuzz.cc: qvault-salvage over the file set of fuzz/fuzz_support.h with one data
// file's bytes taken from the input.
// Input: a selector byte (bit 0: CUST.DAT, fixed-length, or NOTES.DAT, variable-length), a sector
// byte (below 0x80: that 512-byte sector of the file cannot be read), then the file's bytes.
// Properties: the salvage reads only (nothing of the input is written, created or removed, every
// handle is closed) and runs (status 0 or 1, 0 exactly when nothing was left out); nothing is
// half-written; the new file is no longer than the input's bytes or its header area; nothing in
// it is invented (every record in it holds the input's kind, used length and bytes at its
// position, and every fixed-length slot is the input's or a deleted slot where the sector failed);
// every lost-and-found piece holds the input's bytes at its offset; and the rebuild of the
// salvaged set reaches its end (".").
#include <string>

#include "files/coding.h"
#include "files/file_header.h"
#include "files/record_mark.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"
#include "tools/fixtures/unreadable_platform.h"
#include "tools/salvage/memory_output.h"
#include "tools/salvage/salvage.h"

namespace qv::fuzz {
namespace salvage_detail {

bool same(const Bytes& a, const Bytes& b, std::uint64_t from, std::uint64_t to) {
  return to <= a.size() && to <= b.size() && from <= to &&
         std::equal(a.begin() + static_cast<std::ptrdiff_t>(from),
                    a.begin() + static_cast<std::ptrdiff_t>(to),
                    b.begin() + static_cast<std::ptrdiff_t>(from));
}

void check_variable(const Bytes& out, const Bytes& in) {
  const FileHeader h = enginefile::header_at(out);
  require(h.update_flag() == kUpdateFlagInProgress, "the new header does not ask for a rescan");
  std::uint64_t m = h.node_size();
  while (m + kRecordMarkSize <= out.size()) {
    const RecordMark mark = decode_record_mark(out.data() + m);
    const std::uint64_t end = m + kRecordMarkSize + mark.area_length;
    require(mark.mark == kMarkActive || mark.mark == kMarkFree || mark.mark == kMarkNode,
            "the new file holds a mark of no known kind");
    require(end <= out.size(), "an area of the new file runs past its end");
    if (mark.mark == kMarkActive && mark.used_length > 0) {
      require(mark.used_length <= mark.area_length, "a record is longer than its area");
      require(same(out, in, m, m + 2) && same(out, in, m + 4, m + kRecordMarkSize + mark.used_length),
              "a record of the new file is not the input's");
    }
    m = end;
  }
  require(m == out.size() || out.size() == h.node_size(), "the new file's marks do not chain to its end");
}

void check_fixed(const Bytes& out, const Bytes& in, std::uint16_t r, int bad_sector) {
  const std::uint64_t first = first_slot_position(r);
  for (std::uint64_t p = first; p + r <= out.size(); p += r) {
    if (same(out, in, p, p + r)) continue;
    const bool in_bad = bad_sector >= 0 && p < std::uint64_t(bad_sector + 1) * 512 &&
                        p + r > std::uint64_t(bad_sector) * 512;
    bool deleted = out[p] == kDeletedRecordByte;
    for (std::uint64_t i = 1; deleted && i < r; ++i) deleted = out[p + i] == 0;
    require(in_bad && deleted, "a slot of the new file is not the input's");
  }
}

}  // namespace salvage_detail

void salvage_one_input(const std::uint8_t* data, std::size_t size) {
  using namespace salvage_detail;
  if (size < 2) return;
  const bool variable = (data[0] & 1) != 0;
  const int bad_sector = data[1] < 0x80 ? data[1] : -1;
  const std::string name = variable ? "NOTES.DAT" : "CUST.DAT";
  const Bytes input(data + 2, data + size);

  FileSet files = fixture_data_files();
  files[kParameterFile] = Bytes(set_parameter_text().begin(), set_parameter_text().end());
  files[name] = input;
  test::FakePlatform fake(files);
  test::UnreadablePlatform os(fake);
  if (bad_sector >= 0) os.fail_sector(name, static_cast<std::uint64_t>(bad_sector));
  salvage::MemoryOutputDirectory out;
  salvage::Options options;
  options.parameter_file = kParameterFile;
  options.output_directory = out.path();
  const salvage::Report report = salvage::run_salvage(os, out, options);

  require(fake.files == files, "the salvage changed its input");
  require(fake.write_calls == 0 && fake.create_calls == 0 && fake.remove_calls == 0,
          "the salvage wrote to the input's platform");
  require(fake.open_handles() == 0, "the salvage left a handle open");
  require(out.partial_count() == 0, "a file was left half-written");
  require(report.status == salvage::kStatusComplete || report.status == salvage::kStatusLeftOut,
          "the salvage did not run", salvage::render_text(report) + report.error);
  const salvage::FileResult* mine = nullptr;
  bool left_out = false;
  for (const salvage::FileResult& r : report.files) {
    if (r.name == name) mine = &r;
    left_out |= !r.complete();
  }
  require(mine != nullptr, "the data file is not in the report");
  require((report.status == salvage::kStatusLeftOut) == left_out, "the status and the report differ");
  const Bytes& copy = out.files.at(name);
  const std::uint64_t header_area = variable ? 256 : first_slot_position(64);
  require(copy.size() <= std::max<std::uint64_t>(input.size(), header_area),
          "the new file is longer than the input");
  require(out.largest_partial <= std::max<std::uint64_t>(input.size(), header_area) * 2 + 4096,
          "the output grew beyond the input");
  if (variable) {
    check_variable(copy, input);
  } else {
    check_fixed(copy, input, 64, bad_sector);
  }
  const Bytes& lost = out.files.at(name + salvage::kLostSuffix);
  for (std::size_t at = 0; at < lost.size();) {
    require(lost.size() - at >= 8, "a lost-and-found prefix is cut off");
    const std::uint32_t offset = load_u32_le(lost.data() + at);
    const std::uint32_t length = load_u32_le(lost.data() + at + 4);
    at += 8;
    require(lost.size() - at >= length, "a lost-and-found piece is cut off");
    require(offset + std::uint64_t{length} <= input.size() &&
                std::equal(lost.begin() + static_cast<std::ptrdiff_t>(at),
                           lost.begin() + static_cast<std::ptrdiff_t>(at + length),
                           input.begin() + offset),
            "a lost-and-found piece is not the input's");
    at += length;
  }

  test::FakePlatform rebuilt(out.files);
  const RunResult run = run_rebuild(rebuilt, kParameterFile);
  const Ending e = ending_of(run.console);
  require(e.kind == Ending::Kind::kVerdict && e.code == 0,
          "the rebuild of the salvaged set did not reach its end", run.console);
}

}  // namespace qv::fuzz
