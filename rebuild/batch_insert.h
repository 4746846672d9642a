// rebuild/batch_insert.h: sorting one batch of keys in the batch area and inserting it with
// ADDKEY, smallest key first, with the split hint, duplicate reports and progress marks.
// The batch state that lives from one batch to the next of a load (highest_key, progress_count,
// rejected_count) is the load's LoadState (rebuild/load_state.h).
#pragma once

#include <cstdint>

#include "btree/node_pool.h"
#include "files/engine.h"
#include "keys/key_rule.h"
#include "rebuild/batch_area.h"
#include "rebuild/load_state.h"

namespace qv {

// Permutes the slot numbers at places lo..hi of `area` so that their keys ascend by
// compare_keys under `rule`. A quicksort with a middle pivot that makes adjacent exchanges
// while it partitions and does not sort again a sub-range that needed none; its exact exchanges
// decide which of two equal keys comes first. Keeps its pending sub-ranges in a fixed array of
// its own frame (no heap, depth independent of the keys). An unknown key type is fatal
// kFatalUnknownKeyType (210).
// REQUIRES: 0 <= lo, hi < area.capacity().
void sort_batch(Engine& e, BatchArea& area, const KeyRule& rule, std::int16_t lo, std::int16_t hi);

// Sorts slots 0..last_slot of `area` (the batch area of index n) and offers each key to
// ADDKEY in ascending order. Batch 1 of a load sets highest_key and clears progress_count; a
// later batch gets split hint 1 only when its smallest key is at or above every key offered
// before. Keys rejected as duplicates are reported and counted in rejected_count. Prints "i"
// every 128 keys of the load and " B%d " after the batch. Returns 0, or ADDKEY's failure code
// (engine_error), also set as rebuild_error with file n; the keys after the failed one are not
// inserted.
// REQUIRES: area's key length is n's key_length (0 to 32); 0 <= last_slot < area.capacity().
[[nodiscard]] Status insert_batch(NodePool& pool, LoadState& load, std::int16_t n, BatchArea& area,
                                  std::int16_t batch_number, std::int16_t last_slot);
// insert_batch without the sort: offers the keys of `area`, whose places 0..last_slot sort_batch
// has sorted already, as insert_batch offers them. The area may be another than the work area.
// REQUIRES: area's key length is n's key_length; 0 <= last_slot < area.capacity().
[[nodiscard]] Status insert_sorted_batch(NodePool& pool, LoadState& load, std::int16_t n,
                                         const BatchArea& area, std::int16_t batch_number,
                                         std::int16_t last_slot);

}  // namespace qv
