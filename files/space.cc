// files/space.cc: space at the end of a file. Every file keeps logical_end <= physical_end, and
// the bytes between them are 0xFF, except where the fill of the last extension failed (then the
// two ends are equal). The ends live in the host's header image and reach the disk with the next
// header write; members have no space of their own.
#include "files/space.h"

#include <cstring>

#include "files/transfer.h"

namespace qv {
namespace {

constexpr std::uint32_t kLargestEnd = 0x7FFFFFFF;
constexpr std::uint16_t kFillPiece = sizeof(Engine::fill_buffer);

// Writes 0xFF over `growth` bytes from `start`, in whole pieces and then the remainder.
Status fill_extension(Engine& e, FileControlBlock& host, std::uint32_t start,
                      std::uint32_t growth) {
  std::memset(e.fill_buffer, 0xFF, sizeof e.fill_buffer);
  for (std::uint32_t i = 0; i < growth / kFillPiece; ++i) {
    if (auto rc = transfer(e, Direction::kWrite, host, start, e.fill_buffer, kFillPiece);
        rc != kOk) {
      return rc;
    }
    start += kFillPiece;
  }
  const auto rest = static_cast<std::uint16_t>(growth % kFillPiece);
  if (rest == 0) return kOk;
  return transfer(e, Direction::kWrite, host, start, e.fill_buffer, rest);
}

}  // namespace

Allocation allocate_space(Engine& e, FileControlBlock& block, std::uint16_t size) {
  FileControlBlock& host = host_block(block);
  FileHeader& h = host.header;
  const std::uint32_t old_logical_end = h.logical_end();
  const std::uint32_t result = old_logical_end + 1;
  if (static_cast<std::uint64_t>(old_logical_end) + size > kLargestEnd) {
    return Allocation{0, note_failure(e, set_engine_error(e, FILE_TOO_LARGE_ERR),
                                      Operation::kExtend, host, true)};
  }
  h.set_logical_end(old_logical_end + size);
  if (h.logical_end() <= h.physical_end()) return Allocation{result};

  const std::uint16_t extension = h.extension_size();
  if (extension <= size) {
    // No extension ahead of need: the caller's own write extends the file.
    h.set_physical_end(h.logical_end());
    return Allocation{result};
  }
  const std::uint32_t old_physical_end = h.physical_end();
  if (old_physical_end < static_cast<std::uint32_t>(extension) - 1) {
    h.set_physical_end(static_cast<std::uint32_t>(extension) - 1);  // grows to one extension
  } else {
    h.set_physical_end(old_physical_end + extension);
  }
  if (h.physical_end() < h.logical_end()) {
    h.set_physical_end(h.logical_end());
    return Allocation{result};
  }

  if (fill_extension(e, host, old_physical_end + 1, h.physical_end() - old_physical_end) != kOk) {
    // A full disk costs only the extension ahead of need: the allocation itself stands.
    e.errors.engine_error = 0;
    e.failure = FailureNote{};  // nothing failed that the caller is told of
    h.set_physical_end(h.logical_end());
    return Allocation{result};
  }
  if (Status rc = reopen_handle(e, host); rc != kOk) {
    // The caller is told that nothing was allocated, so logical_end goes back to where it was.
    // physical_end keeps the extension: it was written out in full with 0xFF and is on disk.
    h.set_logical_end(old_logical_end);
    return Allocation{0, rc};
  }
  return Allocation{result};
}

}  // namespace qv
