// btree/node_layout.cc: entry access and storage inside one node buffer.
// Compressed entries depend on their predecessor, so they are decoded forwards into
// expanded_entry, from the cursor when possible; uncompressed ones are reached by multiplication.
#include "btree/node_layout.h"

#include <climits>
#include <cstring>

#include "files/coding.h"

namespace qv {

// Without compression every entry has one length, so with 10-byte keys and a pointer entry 3
// starts at 28 and its key at 32. On both paths the cursor ends on entry n, the place from which a
// following store_entry works.
std::uint8_t* entry_key(Engine& e, NodeBuffer& b, std::int16_t n) {
  if (b.compression != 0) return expand_entry(e, b, n);
  const int length = b.key_length + pointer_bytes(b);
  b.cursor_index = n;
  b.cursor_length = static_cast<std::int16_t>(length);
  b.cursor_offset = static_cast<std::int16_t>((n - 1) * length);
  return b.body + b.cursor_offset + pointer_bytes(b);
}

std::uint8_t* expand_entry_with(Engine& e, const NodeBuffer& b, EntryCursor& c,
                                std::uint8_t* expanded, std::int16_t n) {
  // During a split the node holds one entry more than its header counts.
  if (n < 1 || n > b.header.key_count + 1) fatal_error(e, kFatalEntryOutsideNode);
  std::uint8_t* const result = expanded + pointer_bytes(b);
  if (c.index == n) return result;
  if (c.index > n) {
    c.offset = 0;
    c.length = 0;
    c.index = 0;
  }
  // No limit: the entries are read where their lengths put them, as far as n.
  while (c.index < n) {
    if (!decode_next_entry(b, c, expanded, INT_MAX)) fatal_error(e, kFatalCountsExceedKey);
  }
  return result;
}

std::uint8_t* expand_entry(Engine& e, NodeBuffer& b, std::int16_t n) {
  EntryCursor c = cursor_of(b);
  std::uint8_t* const result = expand_entry_with(e, b, c, b.expanded_entry, n);
  set_cursor(b, c);
  return result;
}

// The slot is where the key of entry max_keys would start if all entries had full stored length.
// For format 1, l 10 and max_keys 20 that is 14 * 19 + 4 = 270.
std::uint8_t* high_key_slot(NodeBuffer& b) {
  const int l = stored_key_length(b);
  if ((b.entry_format & 1) != 0) return b.body + (l + 4) * (b.max_keys - 1) + 4;
  return b.body + l * (b.max_keys - 1);
}

std::uint32_t child_pointer(Engine& e, NodeBuffer& b, std::int16_t n) {
  if (b.entry_format == 0) fatal_error(e, kFatalChildOfFormat0Leaf);
  // The pointer lies directly before the key both in the body and in expanded_entry, so one
  // subtraction serves both.
  return load_u32_le(entry_key(e, b, n) - 4);
}

std::uint32_t entry_pointer(Engine& e, NodeBuffer& b, std::int16_t n) {
  const std::uint8_t* key = entry_key(e, b, n);
  if ((b.entry_format & 1) != 0) return load_u32_le(key - 4);
  return load_u32_be(key + b.key_length - 4);
}

// The tail ends at bytes_used, so callers must adjust that field only after a shift that still
// needs the old end. The ranges may overlap, hence memmove.
void shift_tail_right(std::int16_t gap, NodeBuffer& b, std::int16_t start) {
  if (start >= b.header.bytes_used) return;
  std::memmove(b.body + start + gap, b.body + start,
               static_cast<std::size_t>(b.header.bytes_used - start));
}

void shift_tail_left(std::int16_t gap, NodeBuffer& b, std::int16_t start) {
  if (start >= b.header.bytes_used) return;
  std::memmove(b.body + start - gap, b.body + start,
               static_cast<std::size_t>(b.header.bytes_used - start));
}

namespace {

// How an entry of `b` is laid out: its compressible bytes, pointer and record-position suffix,
// and whether it carries a lead count and a pad count.
struct EntryLayout {
  int compressible;
  int pointer;
  int suffix;
  bool lead_bit;
  bool pad_bit;
};

EntryLayout layout_of(const NodeBuffer& b) {
  return EntryLayout{compressible_length(b), pointer_bytes(b), suffix_bytes(b),
                     (b.compression & kLeadingCountBit) != 0,
                     (b.compression & kTrailingPadBit) != 0};
}

// Opens a gap of `entry_length` bytes at the cursor for an entry that goes before the cursor's
// entry, re-compressing that successor when it shares more leading bytes with the new key than
// with its old predecessor; the cursor moves onto the successor. The gap's offset.
int open_gap(Engine& e, NodeBuffer& b, const EntryLayout& layout, std::int16_t search_compare,
             int key_pad, int entry_length) {
  const int bl = layout.compressible;
  const int g = layout.pointer;
  const auto gap = static_cast<std::int16_t>(entry_length);
  if (!layout.lead_bit) {
    shift_tail_right(gap, b, b.cursor_offset);
  } else {
    std::uint8_t* successor = b.body + b.cursor_offset;
    const int old_lead = successor[g];
    const int successor_pad = layout.pad_bit ? successor[g + 1] : 0;
    int shared = -search_compare - 1;
    if (shared + successor_pad > bl) shared = bl - successor_pad;
    if (shared > bl - key_pad) shared = bl - key_pad;
    if (shared > old_lead) {
      const int diff = shared - old_lead;
      if (diff > entry_length) fatal_error(e, kFatalSuccessorShrink);
      b.cursor_length = static_cast<std::int16_t>(b.cursor_length - diff);
      successor[g + diff] = static_cast<std::uint8_t>(shared);
      if (layout.pad_bit) successor[g + diff + 1] = static_cast<std::uint8_t>(successor_pad);
      const auto d = static_cast<std::int16_t>(diff);
      if (g != 0) {
        shift_tail_left(d, b, static_cast<std::int16_t>(b.cursor_offset + 4 + diff));
        b.header.bytes_used = static_cast<std::uint16_t>(b.header.bytes_used - diff);
        shift_tail_right(gap, b, b.cursor_offset);
      } else {
        shift_tail_right(static_cast<std::int16_t>(entry_length - diff), b,
                         static_cast<std::int16_t>(b.cursor_offset + diff));
        b.header.bytes_used = static_cast<std::uint16_t>(b.header.bytes_used - diff);
      }
    } else {
      shift_tail_right(gap, b, b.cursor_offset);
    }
  }
  const int offset = b.cursor_offset;
  b.cursor_index = static_cast<std::int16_t>(b.cursor_index + 1);
  b.cursor_offset = static_cast<std::int16_t>(b.cursor_offset + entry_length);
  return offset;
}

}  // namespace

void store_entry(Engine& e, NodeBuffer& b, const NodePlace& at, const std::uint8_t* key,
                 std::uint32_t pointer) {
  const std::int16_t search_compare = at.compare;
  const std::int16_t prior_compare = at.prior_compare;
  if (search_compare > 0 || prior_compare < 0) fatal_error(e, kFatalStoreNotPlaced);

  const EntryLayout layout = layout_of(b);
  const int bl = layout.compressible;
  // Trailing spaces of the compressible part only: the record-position suffix is never padding.
  int pad = 0;
  if (layout.pad_bit) {
    while (pad < bl && key[bl - 1 - pad] == kSpace) ++pad;
  }
  const int kept = bl - pad;
  int lead = 0;
  if (layout.lead_bit && prior_compare - 1 > 0) {
    lead = prior_compare - 1;
    if (lead > kept) lead = kept;
    if (layout.pad_bit && at.prior_pad + lead > bl) lead = bl - at.prior_pad;
  }

  // An entry that goes behind the cursor's is appended there; one before it opens a gap.
  int offset;
  if (search_compare == 0) {
    offset = b.cursor_offset + b.cursor_length;
  } else {
    const int entry_length = (kept - lead) + layout.suffix + (layout.lead_bit ? 1 : 0) +
                             (layout.pad_bit ? 1 : 0) + layout.pointer;
    offset = open_gap(e, b, layout, search_compare, pad, entry_length);
  }

  std::uint8_t* q = b.body + offset;
  int written = 0;
  if (layout.pointer != 0) {
    store_u32_le(q, pointer);
    written = 4;
  }
  if (layout.lead_bit) q[written++] = static_cast<std::uint8_t>(lead);
  if (layout.pad_bit) q[written++] = static_cast<std::uint8_t>(pad);
  std::memcpy(q + written, key + lead, static_cast<std::size_t>(kept - lead));
  written += kept - lead;
  if (layout.suffix != 0) {
    std::memcpy(q + written, key + bl, 4);
    written += 4;
  }
  b.header.bytes_used = static_cast<std::uint16_t>(b.header.bytes_used + written);
}

}  // namespace qv
