// tools/compare/file_kind.h: the kind of an engine file, from its 64-byte header. file_type 1 is
// an index file; a data file is variable-length when its mode has the variable-length bit, and
// its file_type says so too (the rebuild keeps the two in step). A header that says neither kind
// clearly is of no known kind, and such a file is compared byte for byte.
#pragma once

#include "files/file_header.h"

namespace qv::compare {

enum class FileKind { kFixedData, kVariableData, kIndex, kUnknown };

FileKind file_kind(const FileHeader& h);
// Whether a file with this header is an engine file at all: its file_type is one of the three.
// A text file (a parameter file, a run marker) never is: two text bytes make no file_type below
// 0x0909.
bool is_engine_header(const FileHeader& h);

}  // namespace qv::compare
