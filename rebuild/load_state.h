// rebuild/load_state.h: what one key load carries from record to record and from batch to batch.
// The loader (rebuild/key_loader.cc) makes one for each index or member it loads; the batch
// insertion (rebuild/batch_insert.h) reads and moves it. Nothing of it outlives the load.
#pragma once

#include <cstdint>

#include "files/file_header.h"

namespace qv {

struct LoadState {
  // The key built from the record being loaded.
  std::uint8_t key[kMaxKeyLength] = {};
  // The greatest key offered so far: a batch whose smallest key lies below it gets no split hint.
  std::uint8_t highest_key[kMaxKeyLength] = {};
  // Keys offered so far (an "i" every 128); counted in 16 bits, which the marks allow.
  std::uint16_t progress_count = 0;
  // Keys rejected as duplicates, in 32 bits so that more than 32767 are counted right.
  std::int32_t rejected_count = 0;
};

}  // namespace qv
