// param/marker_name.cc: the marker's name (see marker_name.h).
#include "param/marker_name.h"

#include <cstring>

namespace qv {

bool marker_name_of(const char* parameter_file_name, char (&marker)[kMarkerNameSize]) {
  marker[0] = '\0';
  // The scan stops after 32 bytes, so a longer or unterminated name is never read further.
  const std::size_t length = strnlen(parameter_file_name, kFileNameSize);
  if (length >= static_cast<std::size_t>(kFileNameSize)) return false;
  std::memcpy(marker, parameter_file_name, length);
  // The extra byte is the terminator; a 31-character name gives 31 + 11 + 1 = 43 bytes, exactly
  // filling `marker`.
  std::memcpy(marker + length, kMarkerSuffix, kMarkerSuffixLength + 1);
  return true;
}

bool is_marker_name(const char* parameter_file_name, const char* name) {
  char marker[kMarkerNameSize];
  // Without this return, the emptied marker would match an empty `name`.
  if (!marker_name_of(parameter_file_name, marker)) return false;
  return std::strcmp(marker, name) == 0;
}

}  // namespace qv
