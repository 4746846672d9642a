// fuzz/open_index_fuzz.cc: open_file and its header checks on any file, then close_file, then the
// tree walker over whatever the open accepted.
// Input: the mode byte, a selector byte, then the file's bytes.
//   selector & 63, less 2: the file number n (-2 to 61, so numbers outside the table occur);
//   selector bit value 64: block n + 2 is in use before the open (a member block taken).
// The engine has 40 file numbers and nodes of 256 bytes. The expected result of the open is
// worked out here from the header bytes: the host header's rules are asked of open_refusal
// (files/open_rules.h), whose every rule and order a table of headers proves on its own
// (tests/files/open_rules_test.cc); what open adds around them, the file number, the member
// blocks, the reads of the member headers and the member key types, is stated here. The open
// must give exactly it. A refused open holds no handle, leaves every block as it was and the file
// unchanged; an accepted one marks the host and its members open and writes, at most, the new
// mode into the host header. The close then succeeds, writes nothing and releases the handle.
// The tree walker on an accepted file reports findings or a complete walk, never a crash.
#include <cstring>
#include <string>

#include "tools/check/tree_walker.h"
#include "files/coding.h"
#include "btree/node_pool.h"
#include "files/engine.h"
#include "files/file_open.h"
#include "files/open_rules.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"

namespace qv::fuzz {
namespace open_index_detail {

constexpr const char* kName = "X.IDX";
constexpr std::int16_t kFiles = 40;
constexpr std::int16_t kNodeSectors = 2;
constexpr std::uint8_t kBusyBit = 64;

FileHeader header_at(const Bytes& file, std::size_t offset) {
  FileHeader h;
  std::memcpy(h.bytes.data(), file.data() + offset, kFileHeaderSize);
  return h;
}

// The result the open must give, from the bytes alone.
Status expected_open(std::int16_t n, const Bytes& file, std::int16_t busy) {
  if (n < 0 || n >= kFiles) return FILE_NUMBER_RANGE_ERR;
  if (file.size() < static_cast<std::size_t>(kFileHeaderSize)) return READ_FAILED_ERR;
  const FileHeader h = header_at(file, 0);
  if (auto rc = open_refusal(h, OpenLimits{kNodeSectors * 128u, kHeaderVersionCurrent});
      rc != kOk) {
    return rc;
  }
  const std::int16_t members = h.member_count();
  if (n + members >= kFiles) return FILE_NUMBER_RANGE_ERR;
  if (busy > n && busy <= n + members) return FILE_NUMBER_IN_USE_ERR;
  for (int k = 1; k <= members; ++k) {
    if (file.size() < static_cast<std::size_t>(kFileHeaderSize * (k + 1))) return READ_FAILED_ERR;
  }
  if (is_refused_key_type(h.key_type())) return KEY_TYPE_ERR;
  for (int k = 1; k <= members; ++k) {
    if (is_refused_key_type(file[static_cast<std::size_t>(kFileHeaderSize * k + 17)])) {
      return KEY_TYPE_ERR;
    }
  }
  return kOk;
}

// The mode an accepted open keeps: bit 1 dropped when bit 8 comes with it, bit 4 added for a
// variable-length data file.
std::uint16_t kept_mode(std::uint16_t mode, std::int16_t type) {
  if ((mode & kModeNoBehaviour) != 0 && (mode & kModeReadOnly) != 0) {
    mode = static_cast<std::uint16_t>(mode & ~kModeNoBehaviour);
  }
  if (type == kFileTypeVariable) mode = static_cast<std::uint16_t>(mode | kModeVariable);
  return mode;
}

}  // namespace open_index_detail

void open_index_one_input(const std::uint8_t* data, std::size_t size) {
  using namespace open_index_detail;
  if (size < 2) return;
  const auto mode = static_cast<std::uint16_t>(data[0]);
  const auto n = static_cast<std::int16_t>((data[1] & 63) - 2);
  const Bytes file(data + 2, data + size);
  const std::string evidence = "file number " + std::to_string(n) + ", mode " +
                               std::to_string(mode) + ", " + std::to_string(file.size()) + " bytes";

  test::FakePlatform os(FileSet{{kName, file}});
  Engine e(os);
  NodePool pool{e};
  require(start_engine_and_pool(pool, 6, kFiles, kNodeSectors) == kOk, "the engine starts");
  std::int16_t busy = -1;
  if ((data[1] & kBusyBit) != 0 && n + 2 >= 0 && n + 2 < kFiles) {
    busy = static_cast<std::int16_t>(n + 2);
    e.file_blocks[busy].status = 'y';
  }
  auto blocks_closed = [&] {
    for (int i = 0; i < kFiles; ++i) {
      if (i != busy && e.file_blocks[i].status != 'n') return false;
    }
    return true;
  };

  const Status expected = expected_open(n, file, busy);
  const Status got = open_file(e, n, kName, mode);
  require(got == expected, "open_file gives the result its checks document, in their order",
          evidence + ": expected " + std::to_string(expected) + ", got " + std::to_string(got));
  require(e.errors.engine_error == got, "open_file leaves its result in engine_error", evidence);
  if (got != kOk) {
    require(os.open_handles() == 0, "a refused open holds no handle", evidence);
    require(blocks_closed(), "a refused open leaves every block closed", evidence);
    require(os.files.at(kName) == file, "a refused open writes nothing", evidence);
    return;
  }

  const FileHeader h = header_at(file, 0);
  const std::int16_t members = h.member_count();
  for (int k = 0; k <= members; ++k) {
    const FileControlBlock& b = e.file_blocks[n + k];
    require(b.status == 'y' && b.file_number == n + k, "an open marks the host and members open",
            evidence);
    if (k > 0) require(b.handle == -1, "a member block has no handle of its own", evidence);
  }
  require(os.open_handles() == 1, "an open holds one handle", evidence);
  Bytes written = file;
  const std::uint16_t mode_kept = kept_mode(mode, h.file_type());
  require(e.file_blocks[n].header.file_mode() == mode_kept, "the open keeps the given mode",
          evidence);
  if (mode_kept != h.file_mode() && (mode_kept & kModeReadOnly) == 0) {
    store_u16_le(written.data() + 8, mode_kept);
  }
  require(os.files.at(kName) == written, "an open writes at most the new mode into the header",
          evidence);

  require(close_file(e, n) == kOk, "an opened file closes", evidence);
  require(os.open_handles() == 0 && blocks_closed(), "the close releases the handle and blocks",
          evidence);
  require(os.files.at(kName) == written, "closing an unchanged file writes nothing", evidence);

  if (h.file_type() == kFileTypeFixed) return;
  const std::int16_t trees = h.file_type() == kFileTypeIndex ? members : 0;
  for (std::int16_t k = 0; k <= trees; ++k) {
    const TreeWalk walk = walk_file_image(e, written, k);
    require(walk.complete || walk.finding_count > 0,
            "a walk that could not reach every node says why", evidence);
    require(walk.finding_count >= walk.findings.size(), "every stored finding is counted",
            evidence);
  }
}

}  // namespace qv::fuzz
