// files/open_rules.cc: the header rules of open_file. Each rule reads only the header and the
// limits; what the file table adds (the file numbers of the members, their blocks in use) and
// the members' key types are open_file's own checks, after these.
#include "files/open_rules.h"

namespace qv {

bool breaks(OpenRule rule, const FileHeader& h, const OpenLimits& limits) {
  const std::int16_t type = h.file_type();
  const std::int16_t members = h.member_count();
  switch (rule) {
    case OpenRule::kFileType:
      return type != kFileTypeFixed && type != kFileTypeIndex && type != kFileTypeVariable;
    case OpenRule::kNodeSize:
      return h.node_size() > limits.node_size;
    case OpenRule::kVersion:
      return h.header_version() != limits.header_version;
    case OpenRule::kKeyLength:
      return is_refused_key_length(h.key_length());
    case OpenRule::kNotCompacted:
      return h.update_flag() == kUpdateFlagCompacted;
    case OpenRule::kMembers:
      return members < 0 || members > 31 || h.member_number() != 0;
    case OpenRule::kHeaderState:
      return h.update_flag() != kUpdateFlagClean || (type != kFileTypeIndex && members > 0);
  }
  return false;
}

Status open_refusal(const FileHeader& h, const OpenLimits& limits) {
  for (const HostHeaderRule& r : kHostHeaderRules) {
    if (breaks(r.rule, h, limits)) return r.code;
  }
  return kOk;
}

}  // namespace qv
