// rebuild/variable_rescan.h: the rescan of a variable-length data file. The first pass walks the
// record marks from the first area, turns old free-space index nodes and empty records into free
// areas, merges neighbouring free areas while the sum fits 16 bits and finds the end of the data;
// the second pass builds the free-space index anew, one ADDKEY per free area. Active records are
// never moved or changed. File format: files/record_mark.h and docs/data_file_format.md.
#pragma once

#include "btree/node_pool.h"
#include "files/engine.h"

namespace qv {

// Fills the node geometry of the header (branch_byte_limit, branch_max_keys, leaf_max_keys,
// leaf_byte_limit) from node_size and key_length, in 16-bit unsigned arithmetic. When fewer
// than 3 entries fit a branch node it prints the KMIN_ERR message and ends the program through
// e.os.exit(0), writing nothing back.
// REQUIRES: key_length >= 1 (the rescan sets 6). A node_size below 14 wraps the branch byte
// limit; the rescan refuses such node sizes after the call.
void check_node_geometry(Engine& e, FileControlBlock& block);

// Both passes over the open variable-length data file of `block`, whose file_number is its own
// and whose header carries update_flag 0xFF on disk. Returns 0 with the header image updated
// (ends, free-space index root, active_count = free areas indexed), or the error, also in
// engine_error: NODE_SIZE_ERR (40, node size above the pool's, below 64, or an old node of
// another length), BAD_MARK_ERR (123, a damaged mark with data behind it), a transfer's code, or
// ADDKEY's.
// With the run's `marker` (rebuild/run_marker.h): a recorded end of data of the file bounds the
// first pass, and what lies behind it is written over with fill; without one, the end the first
// pass finds is recorded before the second pass grows the file (CREATE_FAILED_ERR (16) when it
// cannot be).
class RunMarker;
[[nodiscard]] Status rescan_variable_file(NodePool& pool, FileControlBlock& block,
                                          RunMarker* marker = nullptr);

}  // namespace qv
