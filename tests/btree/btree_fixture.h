// tests/btree/btree_fixture.h: fixtures of the index engine tests.
// ScratchNode is one node buffer over image memory of its own, set up as the pool sets up a node
// of a member; IndexFixture is an engine over the in-memory platform with one index file, and the
// tree walker over that file's bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "btree/add_key.h"
#include "btree/node_layout.h"
#include "tools/check/tree_walker.h"
#include "btree/node_pool.h"
#include "files/engine.h"
#include "files/file_open.h"
#include "files/index_create.h"
#include "tools/fixtures/fake_platform.h"
#include "tests/support/fatal_output.h"

namespace qv::test {

using Bytes = std::vector<std::uint8_t>;

// Key bytes from text: "MNO" padded with spaces to `length`.
inline Bytes padded(const std::string& text, std::size_t length) {
  Bytes k(length, kSpace);
  std::memcpy(k.data(), text.data(), std::min(text.size(), length));
  return k;
}

inline Bytes bytes_of(std::initializer_list<int> list) {
  Bytes b;
  for (int x : list) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

// A member header with the engine's node geometry for these key settings.
inline FileHeader member_geometry(std::uint16_t node_size, std::int16_t key_length,
                                  std::uint8_t key_type, std::uint8_t duplicate_flag) {
  FileHeader h;
  h.set_header_version(kHeaderVersionCurrent);
  h.set_file_type(kFileTypeIndex);
  h.set_key_length(key_length);
  h.set_key_type(key_type);
  h.set_duplicate_flag(duplicate_flag);
  compute_node_geometry(h, node_size, key_length, key_type, duplicate_flag);
  return h;
}

inline void clear_cursor(NodeBuffer& b) {
  b.cursor_index = 0;
  b.cursor_offset = 0;
  b.cursor_length = 0;
}

// One node buffer outside any pool, laid out as load_node lays out a node of `member`.
struct ScratchNode {
  ScratchNode(const FileHeader& member, bool leaf, std::int16_t node_file = 0)
      : image(static_cast<std::size_t>(member.node_size()) + kNodeSpareBytes, 0xEE) {
    b.image = image.data();
    b.body = image.data() + kNodeHeaderSize;
    b.node_file = node_file;
    b.node_position = 4096;
    b.key_length = member.key_length();
    b.compression = static_cast<std::int16_t>(member.key_type() & 0x0C);
    b.dirty = 'n';
    set_node_kind(b, member, leaf);
  }
  ScratchNode(const ScratchNode& other) : image(other.image), b(other.b) { repoint(); }
  ScratchNode(ScratchNode&& other) noexcept : image(std::move(other.image)), b(other.b) {
    repoint();
  }
  ScratchNode& operator=(const ScratchNode&) = delete;

  Bytes used_body() const { return Bytes(b.body, b.body + b.header.bytes_used); }
  void repoint() {
    b.image = image.data();
    b.body = image.data() + kNodeHeaderSize;
  }

  std::vector<std::uint8_t> image;
  NodeBuffer b{};
};

inline std::string fatal_message(int number) {
  return "\nq-vault fatal error #" + std::to_string(number) + ".";
}

// One leaf entry as the walker reports it.
struct Entry {
  Bytes key;
  std::uint32_t position;
  bool operator==(const Entry&) const = default;
};

// Unsigned byte order of keys of one length, for ordered containers.
struct SameLengthLess {
  bool operator()(const Bytes& a, const Bytes& b) const {
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
  }
};

// Unsigned byte order of equally long keys: the forward rule.
inline bool forward_order(const Entry& a, const Entry& b) {
  return std::memcmp(a.key.data(), b.key.data(), a.key.size()) < 0;
}

// An engine over the in-memory platform with one index file, file number 0, named "T.IDX".
class IndexFixture {
 public:
  static constexpr const char* kName = "T.IDX";
  static constexpr std::int16_t kFile = 0;

  explicit IndexFixture(std::int16_t buffers = 3, std::int16_t node_sectors = 1,
                        std::int16_t files = 4) {
    EXPECT_EQ(start_engine_and_pool(pool, buffers, files, node_sectors), 0);
  }

  // Creates the index file and opens it again, as the rebuild does before loading it.
  void create(std::int16_t key_length, std::uint8_t key_type, std::uint8_t duplicate_flag,
              std::uint16_t extension_size = 0) {
    ASSERT_EQ(create_index_file(e, kFile, kName, key_length, key_type, duplicate_flag, 0,
                                extension_size, 0),
              0);
    ASSERT_EQ(close_file(e, kFile), 0);
    reopen();
  }
  void reopen() { ASSERT_EQ(open_file(e, kFile, kName, 0), 0); }
  void close() { ASSERT_EQ(close_file(e, kFile), 0); }

  Status add(const Bytes& key, std::uint32_t position, std::int16_t hint = 0) {
    return add_key(pool, kFile, key.data(), position, hint);
  }

  FileControlBlock& block() { return e.file_blocks[kFile]; }
  const FileHeader& header() { return block().header; }
  std::int16_t key_length() { return header().key_length(); }

  // Walks the file as it stands in the platform (close it first to see every node).
  TreeWalk walk(std::vector<Entry>* entries = nullptr) {
    const std::size_t kl = static_cast<std::size_t>(key_length());
    return walk_file_image(e, os.files[kName], 0,
                           [&](const std::uint8_t* key, std::uint32_t position) {
                             if (entries != nullptr) {
                               entries->push_back(Entry{Bytes(key, key + kl), position});
                             }
                           });
  }

  // Writes a node with these (key, pointer) entries at `position` of the file, laid out by the
  // layout code, with `right` its right link and, for a leaf, `high` its high key (all 0xFF when
  // empty); the file's logical end follows.
  void put_node(std::uint32_t position, bool leaf,
                const std::vector<std::pair<Bytes, std::uint32_t>>& entries,
                std::uint32_t right = 0, const Bytes& high = {}) {
    const auto kl = static_cast<std::size_t>(key_length());
    const std::size_t size = header().node_size();
    ScratchNode n(header(), leaf);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) entry_key(e, n.b, static_cast<std::int16_t>(i));
      store_entry(e, n.b, NodePlace{}, entries[i].first.data(), entries[i].second);
    }
    n.b.header.key_count = static_cast<std::int16_t>(entries.size());
    n.b.header.right_link = right;
    if (leaf) {
      const Bytes top(kl, kHighKeyByte);
      std::memcpy(high_key_slot(n.b), high.empty() ? top.data() : high.data(), kl);
    }
    encode_node_header(n.b.header, n.image.data());
    Bytes& file = os.files[kName];
    if (file.size() < position + size) file.resize(position + size, 0);
    std::memcpy(file.data() + position, n.image.data(), size);
    block().header.set_logical_end(static_cast<std::uint32_t>(file.size() - 1));
  }

  // The node at `position` as it stands in the file, decoded through a scratch buffer.
  ScratchNode node_at(std::uint32_t position) {
    const Bytes& file = os.files[kName];
    const std::size_t size = header().node_size();
    EXPECT_LE(position + size, file.size());
    const NodeHeader h = decode_node_header(file.data() + position);
    ScratchNode n(header(), h.leaf_flag == 1);
    std::memcpy(n.image.data(), file.data() + position, size);
    n.b.header = h;
    n.b.node_position = position;
    return n;
  }
  // The keys of a node's entries, in order.
  std::vector<Bytes> keys_at(std::uint32_t position) {
    ScratchNode n = node_at(position);
    std::vector<Bytes> keys;
    for (std::int16_t i = 1; i <= n.b.header.key_count; i = static_cast<std::int16_t>(i + 1)) {
      const std::uint8_t* k = entry_key(e, n.b, i);
      keys.emplace_back(k, k + key_length());
    }
    return keys;
  }

  FakePlatform os;
  Engine e{os};
  NodePool pool{e};
};

}  // namespace qv::test
