// rebuild/record_buffer.h: the one record buffer of a run, which only grows.
#pragma once

#include <cstdint>

#include "files/engine.h"
#include "rebuild/rebuild_context.h"

namespace qv {

// Makes the record buffer hold at least `size` bytes: when it is smaller, the old block is
// released and a zero-filled block of exactly `size` bytes taken. False when that block cannot be
// had (the buffer is then empty, of size 0).
[[nodiscard]] bool grow_record_buffer(Engine& e, RebuildContext& r, std::uint16_t size);

}  // namespace qv
