// tools/compare/field_names.cc: byte-to-field tables learnt once from the setters and encoders.
#include "tools/compare/field_names.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "btree/node_buffer.h"
#include "files/file_header.h"
#include "files/record_mark.h"

namespace qv::compare {

namespace {

// Builds tables that give the field name for each byte of a file header, a node header and a
// record mark. No offsets are written down here: learn_fields sets one field at a time in a zeroed
// image, encodes it and puts the probe's name on the bytes that turn non-zero. The three table
// functions supply the probes and the encoder, and the lookups at the end index the tables. Each
// table is a function-local static, built at its first use and kept from then on.
template <typename Image>
struct Probe {
  const char* name;
  void (*set_all_ones)(Image&);
};

// The field of every byte of an N-byte image: each probe sets its field to all ones in an image
// of zeros, and the bytes the encoding then shows non-zero belong to that field.
template <std::size_t N, typename Image>
std::array<const char*, N> learn_fields(std::initializer_list<Probe<Image>> probes,
                                        void (*encode)(const Image&, std::uint8_t*)) {
  std::array<const char*, N> names{};
  // Bytes that no probe turns non-zero keep this name.
  names.fill("reserved");
  for (const Probe<Image>& p : probes) {
    // A fresh zeroed image for each probe keeps the bytes of earlier fields from being named
    // again.
    Image image{};
    p.set_all_ones(image);
    std::uint8_t bytes[N] = {};
    encode(image, bytes);
    for (std::size_t i = 0; i < N; ++i) {
      // If two probes set the same byte, the later one in the list gives the name.
      if (bytes[i] != 0) names[i] = p.name;
    }
  }
  return names;
}

// FileHeader already holds its encoded bytes, so a copy is enough to match the encoder signature
// that learn_fields expects.
void encode_file_header(const FileHeader& h, std::uint8_t* out) {
  std::memcpy(out, h.bytes.data(), h.bytes.size());
}

// The field name serves as the report text and, joined to set_, as the setter: node_size calls
// set_node_size. Casting -1 to the getter's type sets every bit of an integer, so each byte of a
// wide field shows up, where a value of 1 would mark just one.
#define QV_HEADER_PROBE(field)                                                          \
  Probe<FileHeader> {                                                                   \
#field, [](FileHeader & h) { h.set_##field(static_cast<decltype(h.field())>(-1)); } \
  }
// The same for structs whose fields are plain data members, assigned without a setter.
#define QV_MEMBER_PROBE(Image, field)                                       \
  Probe<Image> {                                                            \
#field, [](Image & x) { x.field = static_cast<decltype(x.field)>(-1); } \
  }

const std::array<const char*, kFileHeaderSize>& file_header_fields() {
  static const auto names = learn_fields<kFileHeaderSize, FileHeader>(
      {QV_HEADER_PROBE(header_version),    QV_HEADER_PROBE(node_size),
       QV_HEADER_PROBE(record_length),     QV_HEADER_PROBE(extension_size),
       QV_HEADER_PROBE(file_mode),         QV_HEADER_PROBE(file_type),
       QV_HEADER_PROBE(reserved_12),       QV_HEADER_PROBE(update_flag),
       QV_HEADER_PROBE(key_type),          QV_HEADER_PROBE(duplicate_flag),
       QV_HEADER_PROBE(reserved_19),       QV_HEADER_PROBE(active_count),
       QV_HEADER_PROBE(delete_chain),      QV_HEADER_PROBE(logical_end),
       QV_HEADER_PROBE(physical_end),      QV_HEADER_PROBE(addition_counter),
       QV_HEADER_PROBE(root_node),         QV_HEADER_PROBE(reserved_44),
       QV_HEADER_PROBE(reserved_48),       QV_HEADER_PROBE(leaf_byte_limit),
       QV_HEADER_PROBE(branch_byte_limit), QV_HEADER_PROBE(leaf_max_keys),
       QV_HEADER_PROBE(branch_max_keys),   QV_HEADER_PROBE(key_length),
       QV_HEADER_PROBE(member_count),      QV_HEADER_PROBE(member_number)},
      encode_file_header);
  return names;
}

const std::array<const char*, kNodeHeaderSize>& node_header_fields() {
  static const auto names = learn_fields<kNodeHeaderSize, NodeHeader>(
      {QV_MEMBER_PROBE(NodeHeader, right_link), QV_MEMBER_PROBE(NodeHeader, left_link),
       QV_MEMBER_PROBE(NodeHeader, key_count), QV_MEMBER_PROBE(NodeHeader, bytes_used),
       QV_MEMBER_PROBE(NodeHeader, leaf_flag), QV_MEMBER_PROBE(NodeHeader, node_member)},
      encode_node_header);
  return names;
}

const std::array<const char*, kRecordMarkSize>& record_mark_fields() {
  static const auto names = learn_fields<kRecordMarkSize, RecordMark>(
      {QV_MEMBER_PROBE(RecordMark, mark), QV_MEMBER_PROBE(RecordMark, area_length),
       QV_MEMBER_PROBE(RecordMark, used_length)},
      encode_record_mark);
  return names;
}

#undef QV_HEADER_PROBE
#undef QV_MEMBER_PROBE

}  // namespace

// The offset counts from the start of the header and must be below kFileHeaderSize, since it
// indexes the table directly; the two lookups below have the same rule for their own sizes.
const char* file_header_field(int offset) {
  return file_header_fields()[static_cast<std::size_t>(offset)];
}
const char* node_header_field(int offset) {
  return node_header_fields()[static_cast<std::size_t>(offset)];
}
const char* record_mark_field(int offset) {
  return record_mark_fields()[static_cast<std::size_t>(offset)];
}

}  // namespace qv::compare
