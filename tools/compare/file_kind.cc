// tools/compare/file_kind.cc: the kind of a file by its header.
#include "tools/compare/file_kind.h"

namespace qv::compare {

// A data type whose mode bit disagrees with it gives kUnknown; an index is taken whatever its
// mode.
FileKind file_kind(const FileHeader& h) {
  const bool variable_mode = (h.file_mode() & kModeVariable) != 0;
  switch (h.file_type()) {
    case kFileTypeIndex:
      return FileKind::kIndex;
    case kFileTypeVariable:
      return variable_mode ? FileKind::kVariableData : FileKind::kUnknown;
    case kFileTypeFixed:
      return variable_mode ? FileKind::kUnknown : FileKind::kFixedData;
    default:
      return FileKind::kUnknown;
  }
}

// Ignores the mode, so a data header that file_kind rejects for its mode bit still passes here.
bool is_engine_header(const FileHeader& h) {
  const std::int16_t type = h.file_type();
  return type == kFileTypeFixed || type == kFileTypeIndex || type == kFileTypeVariable;
}

}  // namespace qv::compare
