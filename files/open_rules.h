// files/open_rules.h: the header checks by which open_file refuses a file, each stated once.
// open_file asks them in the order below; the data file examination, the checker and index
// creation ask single rules, each in its own order and with its own report of a broken one.
// The header format is files/file_header.h.
#pragma once

#include <cstdint>

#include "files/engine.h"
#include "files/error_codes.h"
#include "files/file_header.h"

namespace qv {

// What a header is judged against: the node size of the engine's pool and its header stamp.
struct OpenLimits {
  std::uint32_t node_size = 0;
  std::int16_t header_version = kHeaderVersionCurrent;
};
inline OpenLimits open_limits(const Engine& e) {
  return OpenLimits{pool_node_size(e), e.header_version_current};
}

// The rules of a host header, each named by what it asks of the header.
enum class OpenRule : std::uint8_t {
  kFileType,      // file type 0 (fixed), 1 (index) or 2 (variable)
  kNodeSize,      // a node size not above the pool's
  kVersion,       // the engine's header stamp
  kKeyLength,     // a key length not above 32
  kNotCompacted,  // an update flag other than 'c'
  kMembers,       // member count 0 to 31, member number 0 (a host)
  kHeaderState,   // update flag 0, and members only in an index
};

// The rules of a host header in the order open_file asks them, each with the code by which open
// refuses a header that breaks it: where a header breaks several, the first of them decides.
struct HostHeaderRule {
  OpenRule rule;
  Status code;
};
inline constexpr HostHeaderRule kHostHeaderRules[] = {
    {OpenRule::kFileType, BAD_FILE_TYPE_ERR},
    {OpenRule::kNodeSize, NODE_SIZE_ERR},
    {OpenRule::kVersion, VERSION_ERR},
    {OpenRule::kKeyLength, KEY_LENGTH_ERR},
    {OpenRule::kNotCompacted, COMPACTED_FILE_ERR},
    {OpenRule::kMembers, MEMBER_ERR},
    {OpenRule::kHeaderState, HEADER_STATE_ERR},
};

// Whether the header breaks the rule.
bool breaks(OpenRule rule, const FileHeader& h, const OpenLimits& limits);
// The code of the first rule of kHostHeaderRules that the header breaks; 0 when it keeps them all.
Status open_refusal(const FileHeader& h, const OpenLimits& limits);

// The key rules, which also hold for a key that index creation is asked for. An index key is at
// most 32 bytes (kMaxKeyLength).
inline constexpr bool is_refused_key_length(std::int16_t key_length) {
  return key_length > kMaxKeyLength;
}
// Key types 2 and 3 have no comparison in this engine: open refuses a host or member header that
// holds one, index creation a key of one.
inline constexpr bool is_refused_key_type(std::uint8_t key_type) {
  return key_type == 2 || key_type == 3;
}
// KEY_TYPE_ERR (52) for a refused key type, else 0.
inline Status key_type_refusal(std::uint8_t key_type) {
  return is_refused_key_type(key_type) ? KEY_TYPE_ERR : kOk;
}
// Whether open refuses the header for its key: a key length or a key type that it refuses.
inline bool is_refused_key(const FileHeader& h) {
  return is_refused_key_length(h.key_length()) || is_refused_key_type(h.key_type());
}

}  // namespace qv
