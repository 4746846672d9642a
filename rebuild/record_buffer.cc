// rebuild/record_buffer.cc: growing the run's record buffer.
#include "rebuild/record_buffer.h"

namespace qv {

bool grow_record_buffer(Engine& e, RebuildContext& r, std::uint16_t size) {
  if (r.record_buffer_size >= size) return true;
  release_block(e, r.record_buffer);
  r.record_buffer = nullptr;
  // Cleared with the pointer before allocating: if zeroed_alloc fails, a stale size would let the
  // next call pass the size test with no block behind it.
  r.record_buffer_size = 0;
  void* block = zeroed_alloc(e, 1, size);
  if (block == nullptr) return false;
  r.record_buffer = static_cast<std::uint8_t*>(block);
  r.record_buffer_size = size;
  return true;
}

}  // namespace qv
