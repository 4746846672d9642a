// tools/compare/engine_file_compare.h: the comparison of two engine files, node tails aside.
// The kind comes from the 64-byte header (tools/compare/file_kind.h), the same in both files
// once the headers are found equal; the files are walked from offset 0 and the first byte that
// differs among those compared is reported.
//   fixed-length data file  every byte.
//   index file              the header area (host header, member headers, the zero bytes up to
//                           the first node) every byte; each node on a multiple of node_size up
//                           to logical_end as tools/compare/node_compare.h says; every byte past
//                           the last whole node (the 0xFF fill of an extension, or whatever).
//   variable-length file    the header area every byte; from node_size on, every area up to
//                           logical_end: its record mark every byte, then a free-space index
//                           node (mark 0xFBFB with area_length and used_length both node_size) as
//                           a node, any other area every byte; from a mark of no known kind, an
//                           area that runs past logical_end or the end of the file, and past
//                           logical_end: every byte.
//   no known kind           every byte.
// Files of different lengths differ at the end of the shorter one when nothing before it does.
#pragma once

#include <string>

#include "platform/platform.h"
#include "tools/compare/comparison.h"

namespace qv::compare {

// Compares the files named `a` and `b`, reading both through `os` (for reading only). kError
// when either cannot be opened or read.
Comparison compare_engine_files(Platform& os, const std::string& a, const std::string& b);

}  // namespace qv::compare
