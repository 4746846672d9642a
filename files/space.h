// files/space.h: space allocation at the end of a file. Files grow only at their end, ahead of
// need by extension_size bytes, the extension written out with 0xFF bytes and the handle then
// closed and re-opened. Between logical_end and physical_end lie 0xFF bytes, except where the
// fill of the last extension failed (then the two ends are equal).
#pragma once

#include <cstdint>

#include "files/engine.h"

namespace qv {

// Where allocate_space put the new bytes: the position of the first, or 0 with the code of why
// there are none.
struct Allocation {
  std::uint32_t position = 0;
  Status code = kOk;
};
// Hands out `size` bytes after the host's logical_end (any block of the file may be given).
// Returns the position of the first new byte, or none with FILE_TOO_LARGE_ERR (39, the end would
// pass 0x7FFFFFFF) or REOPEN_AFTER_EXTEND_ERR (49, re-open after the fill failed), also left in
// engine_error. A failed fill is not an error. After REOPEN_AFTER_EXTEND_ERR logical_end is back
// where it was; physical_end keeps the extension, which is on disk.
[[nodiscard]] Allocation allocate_space(Engine& e, FileControlBlock& block, std::uint16_t size);

}  // namespace qv
