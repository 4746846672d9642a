// The node buffer pool: least-recently-used choice by stamps, lookup by file and position,
// stamps across the counter's wrap, write-back on reuse and at close, and its fatal stops.
#include "btree/node_pool.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "files/file_open.h"
#include "files/index_create.h"
#include "tests/files/file_fixture.h"

namespace qv {
namespace {

using test::Bytes;

// SetUp opens files "a" and "b" with this one node size, and the byte offsets checked below follow
// from it: a 14-byte header, then 114 bytes of body.
constexpr std::uint16_t kNode = 128;
constexpr int kNodes = 7;  // at 128, 256, ..., 896; the last belongs to member 1

// An index file of 128-byte nodes: odd-numbered nodes are leaves, node i holds key_count i and
// a body of fill + i bytes. With a member, the last node and every eighth belong to it.
Bytes index_file(std::int16_t members, std::uint8_t fill, int nodes = kNodes) {
  FileHeader host = test::index_header(members, kNode, 10);
  compute_node_geometry(host, kNode, 10, 0, 0);
  std::vector<FileHeader> headers = {host};
  for (std::int16_t k = 1; k <= members; ++k) {
    FileHeader m = test::member_header(k, kNode, 6);
    compute_node_geometry(m, kNode, 6, 12, 1);
    m.set_key_type(12);
    m.set_duplicate_flag(1);
    headers.push_back(m);
  }
  Bytes f = test::file_of(headers, kNode * (nodes + 1u));
  for (int i = 1; i <= nodes; ++i) {
    NodeHeader h;
    h.right_link = static_cast<std::uint32_t>(i * 1000);
    h.key_count = static_cast<std::int16_t>(i);
    h.leaf_flag = static_cast<std::uint8_t>(i % 2);
    h.node_member = static_cast<std::uint8_t>(members > 0 && (i == nodes || i % 8 == 0) ? 1 : 0);
    std::uint8_t* p = f.data() + i * kNode;
    std::fill(p, p + kNode, static_cast<std::uint8_t>(fill + i));
    encode_node_header(h, p);
  }
  return f;
}

// Turns a node number into its byte position in the file, the form the pool looks nodes up by:
// at(5) is 640.
std::uint32_t at(int i) { return static_cast<std::uint32_t>(i * kNode); }

class NodePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Four buffers: the tests below count on the fifth distinct node forcing a reuse.
    ASSERT_EQ(start_engine_and_pool(pool, 4, 10, 1), kOk);
    os.files["a"] = index_file(1, 0x10);
    os.files["b"] = index_file(0, 0x40);
    ASSERT_EQ(open_file(e, 0, "a", 0), kOk);  // host 0, member 1
    ASSERT_EQ(open_file(e, 5, "b", 0), kOk);
  }
  FileControlBlock& a() { return e.file_blocks[0]; }
  FileControlBlock& member() { return e.file_blocks[1]; }
  FileControlBlock& b() { return e.file_blocks[5]; }
  NodeBuffer* buffer(int i) { return &pool.buffers[i]; }
  // Drops the status and gives only the node, which is null on failure; tests that need the reason
  // call get_node themselves.
  NodeBuffer* get(int node, FileControlBlock& f) { return get_node(pool, at(node), f).node; }
  std::vector<std::uint16_t> stamps() {
    std::vector<std::uint16_t> s;
    for (int i = 0; i < pool.buffer_count; ++i) s.push_back(pool.buffers[i].use_stamp);
    return s;
  }

  test::FakePlatform os;
  // The pool refers to the engine and the engine to the platform, so the declaration order
  // matters: each is built after the one it uses and destroyed before it.
  Engine e{os};
  NodePool pool{e};
};

TEST_F(NodePoolTest, NeverUsedBuffersFirstThenTheLeastRecentlyUsed) {
  EXPECT_EQ(get(1, a()), buffer(0));
  EXPECT_EQ(get(2, a()), buffer(1));
  EXPECT_EQ(get(3, a()), buffer(2));
  EXPECT_EQ(get(4, a()), buffer(3));
  EXPECT_EQ(get(5, a()), buffer(0));  // stamp 1, the oldest
  // The stamps are now 5, 2, 3, 4. This hit raises buffer 1 to 6, so the next two misses take
  // buffer 2 (stamp 3) and buffer 3 (stamp 4) and pass buffer 1 over.
  EXPECT_EQ(get(2, a()), buffer(1));  // held: restamped
  EXPECT_EQ(get(6, a()), buffer(2));
  EXPECT_EQ(get(1, a()), buffer(3));
  // Node 1 lost its place when node 5 took buffer 0, so it was read afresh into buffer 3: 0x10 +
  // 1.
  EXPECT_EQ(buffer(3)->body[0], 0x11);
}

TEST_F(NodePoolTest, AHeldNodeIsReturnedWithoutARead) {
  NodeBuffer* first = get(2, a());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(get(3, a()), nullptr);
  const int reads = os.read_calls;
  EXPECT_EQ(get(2, a()), first);
  EXPECT_EQ(os.read_calls, reads);
  EXPECT_EQ(first->use_stamp, pool.use_counter);
  // The counter moves on by one for each get, hit or miss: two loads and one hit make 3.
  EXPECT_EQ(pool.use_counter, 3);
}

TEST_F(NodePoolTest, EqualStampsGoToTheEarlierBuffer) {
  for (int i = 0; i < 4; ++i) buffer(i)->use_stamp = 7;
  rebuild_pool_links(pool);
  EXPECT_EQ(get(1, a()), buffer(0));
  buffer(0)->use_stamp = 9;
  buffer(1)->use_stamp = 2;
  buffer(2)->use_stamp = 2;
  buffer(3)->use_stamp = 3;
  rebuild_pool_links(pool);
  EXPECT_EQ(get(2, a()), buffer(1));
  buffer(1)->use_stamp = 9;
  rebuild_pool_links(pool);
  EXPECT_EQ(take_buffer(pool, nullptr).node, buffer(2));
}

// The lookup and the choice of a buffer to reuse, in pools arranged by hand, for every pool size
// from 3 to 11 (the sanitizer build's scans take whole groups of four and the rest) and every place
// of the answer: the first buffer holding the node (also with a buffer before it holding the same
// position of another file), and the least stamp (an equal stamp further on loses).
TEST(NodePoolScan, EveryPoolSizeAndEveryPlace) {
  for (std::int16_t count = 3; count <= 11; ++count) {
    for (int t = 0; t < count; ++t) {
      for (const bool decoy : {false, true}) {
        SCOPED_TRACE(testing::Message() << count << " buffers, answer in buffer " << t
                                        << (decoy ? ", another file's node before it" : ""));
        test::FakePlatform os;
        Engine e{os};
        NodePool pool{e};
        ASSERT_EQ(start_engine_and_pool(pool, count, 10, 1), kOk);
        FileControlBlock file{};
        file.file_number = 3;
        for (int i = 0; i < count; ++i) {
          NodeBuffer& b = pool.buffers[i];
          b.node_position = static_cast<std::uint32_t>(128 * (i + 1));
          b.node_file = 3;
          b.use_stamp = 50;
        }
        const std::uint32_t sought = pool.buffers[t].node_position;
        if (decoy && t > 0) {
          pool.buffers[t - 1].node_position = sought;
          pool.buffers[t - 1].node_file = 4;
        }
        pool.use_counter = 60;
        rebuild_pool_links(pool);
        EXPECT_EQ(get_node(pool, sought, file).node, &pool.buffers[t]);
        EXPECT_EQ(pool.buffers[t].use_stamp, 61);
        EXPECT_EQ(os.read_calls, 0);

        for (int i = 0; i < count; ++i) pool.buffers[i].use_stamp = 50;
        pool.buffers[t].use_stamp = 10;
        if (t + 2 < count) pool.buffers[t + 2].use_stamp = 10;
        rebuild_pool_links(pool);
        EXPECT_EQ(take_buffer(pool, nullptr).node, &pool.buffers[t]);
      }
    }
  }
}

TEST_F(NodePoolTest, AFreedBufferIsTakenOnlyByItsStamp) {
  ASSERT_EQ(get(1, b()), buffer(0));
  ASSERT_EQ(get(1, a()), buffer(1));
  ASSERT_EQ(get(2, a()), buffer(2));
  ASSERT_EQ(get(3, a()), buffer(3));
  // Releasing sets node_file to -1 but leaves the stamps at 2, 3 and 4. Buffer 0 with stamp 1 is
  // therefore still the next to go, although three buffers are free.
  ASSERT_EQ(pool.release_file_nodes(a()), kOk);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(buffer(i)->node_file, -1);
  // Buffer 0 still holds b's node, but its stamp is the oldest.
  EXPECT_EQ(get(2, b()), buffer(0));
  EXPECT_EQ(buffer(0)->body[0], 0x42);
}

TEST_F(NodePoolTest, NodesOfTwoFilesAtOnePositionAreKeptApart) {
  NodeBuffer* in_a = get(3, a());
  NodeBuffer* in_b = get(3, b());
  ASSERT_NE(in_a, nullptr);
  ASSERT_NE(in_b, nullptr);
  EXPECT_NE(in_a, in_b);
  EXPECT_EQ(in_a->body[0], 0x13);
  EXPECT_EQ(in_b->body[0], 0x43);
  const int reads = os.read_calls;
  EXPECT_EQ(get(3, b()), in_b);
  EXPECT_EQ(get(3, a()), in_a);
  EXPECT_EQ(os.read_calls, reads);
}

TEST_F(NodePoolTest, LoadTakesTheGeometryOfTheMemberAndTheNodeKind) {
  struct Case {
    int node;
    FileControlBlock* file;
    std::int16_t max_keys;
    std::uint16_t byte_limit;
    std::uint8_t entry_format;
    std::int16_t compression;
  };
  const FileHeader& ha = a().header;
  const FileHeader& hm = member().header;
  // Odd nodes are leaves and even ones branches, so nodes 1 and 7 take the leaf limits and node 2
  // the branch limits. Format 0 for node 7 follows from being a leaf with duplicates, and its
  // compression is the member's key type.
  const Case cases[] = {
      {1, &a(), ha.leaf_max_keys(), ha.leaf_byte_limit(), 1, 0},
      {2, &a(), ha.branch_max_keys(), ha.branch_byte_limit(), 1, 0},
      {7, &member(), hm.leaf_max_keys(), hm.leaf_byte_limit(), 0, 12},  // duplicates allowed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    NodeBuffer& buf = *buffer(0);
    // All cases load into the same buffer, and the cursor is first set to leftover values. If a
    // load kept them, decoding would continue from a place that belongs to the previous node.
    buf.cursor_index = 5;
    buf.cursor_offset = 9;
    buf.cursor_length = 9;
    ASSERT_EQ(load_node(pool, buf, at(c.node), *c.file), kOk);
    EXPECT_EQ(buf.node_position, at(c.node));
    EXPECT_EQ(buf.node_file, c.file->file_number);
    EXPECT_EQ(buf.dirty, 'n');
    EXPECT_EQ(buf.key_length, c.file->header.key_length());
    EXPECT_EQ(buf.max_keys, c.max_keys);
    EXPECT_EQ(buf.byte_limit, c.byte_limit);
    EXPECT_EQ(buf.entry_format, c.entry_format);
    EXPECT_EQ(buf.compression, c.compression);
    EXPECT_EQ(buf.cursor_index, 0);
    EXPECT_EQ(buf.cursor_offset, 0);
    EXPECT_EQ(buf.cursor_length, 0);
    EXPECT_EQ(buf.header.key_count, c.node);
    EXPECT_EQ(buf.header.right_link, static_cast<std::uint32_t>(c.node * 1000));
  }
  // A branch node of a member with duplicates carries child pointers with its keys.
  os.files["a"][at(7) + 12] = 0;  // node 7's leaf_flag
  // load_node reads the file even though this buffer already holds node 7; otherwise the changed
  // leaf_flag would not be seen.
  ASSERT_EQ(load_node(pool, *buffer(0), at(7), member()), kOk);
  EXPECT_EQ(buffer(0)->entry_format, 3);
  EXPECT_EQ(buffer(0)->max_keys, hm.branch_max_keys());
  EXPECT_EQ(buffer(0)->byte_limit, hm.branch_byte_limit());
}

TEST_F(NodePoolTest, AFailedReadLeavesTheBufferFree) {
  // Node 5 covers bytes 640 to 767 and the file now ends at 700, so only 60 of its 128 bytes can
  // be read.
  os.files["a"].resize(at(5) + 60);  // node 5 is cut short
  const NodeResult failed = get_node(pool, at(5), a());
  EXPECT_EQ(failed.node, nullptr);
  EXPECT_EQ(failed.status, READ_FAILED_ERR);  // the call says why,
  EXPECT_EQ(e.errors.engine_error, READ_FAILED_ERR);  // and the register still holds it
  EXPECT_EQ(buffer(0)->node_file, -1);
  os.files["a"] = index_file(1, 0x10);
  const int reads = os.read_calls;
  NodeBuffer* again = get(5, a());  // nothing stale is found: the node is read again
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(os.read_calls, reads + 1);
  EXPECT_EQ(again->body[0], 0x15);
}

TEST_F(NodePoolTest, WriteBackOnReuseCopiesTheHeaderIntoTheNode) {
  // The file must be marked as being updated before a changed node is written back; without this
  // the write stops the program, as FatalStops shows with error 206.
  ASSERT_EQ(mark_updated(e, a()), kOk);
  NodeBuffer* n2 = get(2, a());
  ASSERT_NE(n2, nullptr);
  // Counted after mark_updated, so that whatever it writes is left out and the single write
  // expected below is the node's.
  const int writes = os.write_calls;
  n2->body[0] = 0xEE;
  EXPECT_EQ(mark_dirty(pool, *n2, 5), kOk);
  EXPECT_EQ(n2->dirty, 'y');
  EXPECT_EQ(n2->header.key_count, 5);
  EXPECT_EQ(n2->use_stamp, pool.use_counter);
  for (int i = 3; i <= 6; ++i) ASSERT_NE(get(i, a()), nullptr);  // the fourth reuses n2
  const Bytes& f = os.files["a"];
  // The key count was changed only in the decoded header, so finding 5 in the file shows that the
  // header was encoded into the image before the write. Byte 14 is body[0], and the untouched last
  // byte still has the fill 0x10 + 2.
  EXPECT_EQ(decode_node_header(f.data() + at(2)).key_count, 5);
  EXPECT_EQ(f[at(2) + 14], 0xEE);
  EXPECT_EQ(f[at(2) + kNode - 1], 0x12);
  EXPECT_EQ(os.write_calls, writes + 1);
}

TEST_F(NodePoolTest, AFailedWriteBackLeavesTheBufferDirtyAndUnchanged) {
  ASSERT_EQ(mark_updated(e, a()), kOk);
  NodeBuffer* dirty = get(1, a());
  ASSERT_NE(dirty, nullptr);
  ASSERT_EQ(mark_dirty(pool, *dirty, 3), kOk);
  for (int i = 2; i <= 4; ++i) ASSERT_NE(get(i, a()), nullptr);
  // The dirty buffer has to be the oldest, or the next get would reuse a clean one and never
  // attempt the write that is meant to fail.
  for (int i = 1; i < 4; ++i) ASSERT_LT(dirty->use_stamp, buffer(i)->use_stamp);
  const NodeBuffer before = *dirty;
  // The first 14 bytes of the image mean nothing while a node is held (the header does).
  const Bytes body(dirty->body, dirty->image + kNode);
  // Makes the very next write fail, which is the write-back of node 1 when node 5 needs its
  // buffer.
  os.fail_write_at = os.write_calls + 1;
  const NodeResult failed = get_node(pool, at(5), a());
  EXPECT_EQ(failed.node, nullptr);
  EXPECT_EQ(failed.status, WRITE_FAILED_ERR);
  EXPECT_EQ(e.errors.engine_error, WRITE_FAILED_ERR);
  EXPECT_EQ(dirty->dirty, 'y');
  EXPECT_EQ(dirty->node_position, before.node_position);
  EXPECT_EQ(dirty->node_file, before.node_file);
  // The stamp is not touched either, so the buffer keeps its place in the order of use along with
  // its unsaved change.
  EXPECT_EQ(dirty->use_stamp, before.use_stamp);
  EXPECT_EQ(dirty->header.key_count, 3);
  EXPECT_EQ(dirty->header.right_link, before.header.right_link);
  EXPECT_EQ(Bytes(dirty->body, dirty->image + kNode), body);
}

TEST_F(NodePoolTest, ReleaseWritesOnlyTheDirtyBuffersOfTheFileAndItsMembers) {
  ASSERT_EQ(mark_updated(e, a()), kOk);
  ASSERT_EQ(mark_updated(e, b()), kOk);
  NodeBuffer* host_node = get(2, a());
  ASSERT_EQ(mark_dirty(pool, *host_node, 8), kOk);
  // This node is held under the member's file number, not the host's, so releasing the host has to
  // reach the buffers of its members too.
  NodeBuffer* member_node = get(7, member());
  ASSERT_EQ(mark_dirty(pool, *member_node, 9), kOk);
  NodeBuffer* clean = get(3, a());
  // The fourth node fills the last buffer. A fifth would force a write-back before the release and
  // spoil the count of two writes.
  NodeBuffer* other = get(2, b());
  ASSERT_EQ(mark_dirty(pool, *other, 4), kOk);
  const int writes = os.write_calls;

  ASSERT_EQ(pool.release_file_nodes(a()), kOk);
  EXPECT_EQ(os.write_calls, writes + 2);
  EXPECT_EQ(decode_node_header(os.files["a"].data() + at(2)).key_count, 8);
  EXPECT_EQ(decode_node_header(os.files["a"].data() + at(7)).key_count, 9);
  for (NodeBuffer* n : {host_node, member_node, clean}) EXPECT_EQ(n->node_file, -1);
  EXPECT_EQ(other->node_file, 5);
  EXPECT_EQ(other->dirty, 'y');
  // The file still has the key count 2 it was built with; the 4 exists only in the buffer.
  EXPECT_EQ(decode_node_header(os.files["b"].data() + at(2)).key_count, 2);
}

TEST_F(NodePoolTest, CloseWritesTheNodesBeforeTheHeaders) {
  ASSERT_EQ(mark_updated(e, a()), kOk);
  NodeBuffer* n = get(4, a());
  ASSERT_EQ(mark_dirty(pool, *n, 1), kOk);
  os.fail_write_at = os.write_calls + 1;  // the node's write
  EXPECT_EQ(close_file(e, 0), WRITE_FAILED_ERR);
  EXPECT_EQ(a().status, 'y');  // still open and usable
  EXPECT_EQ(n->dirty, 'y');
  // The failed node write came before any header write that would clear the flag, so the file
  // still says that an update is in progress.
  EXPECT_EQ(test::header_at(os.files["a"], 0).update_flag(), kUpdateFlagInProgress);
  ASSERT_EQ(close_file(e, 0), kOk);
  EXPECT_EQ(decode_node_header(os.files["a"].data() + at(4)).key_count, 1);
  EXPECT_EQ(test::header_at(os.files["a"], 0).update_flag(), kUpdateFlagClean);
}

// One wrap of the 16-bit counter: the stamps before it, the buffer that is then stamped, and the
// stamps expected afterwards.
struct WrapCase {
  const char* name;
  std::vector<std::uint16_t> stamps;
  int stamped;
  std::vector<std::uint16_t> after;
};
// Googletest finds this overload by argument-dependent lookup and prints the case's name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const WrapCase& c, std::ostream* out) { *out << c.name; }

class BufferWrapTest : public NodePoolTest, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(BufferWrapTest, RenormalisesKeepingTheOrder) {
  const WrapCase& c = GetParam();
  for (std::size_t i = 0; i < 4; ++i) buffer(static_cast<int>(i))->use_stamp = c.stamps[i];
  // The counter is at its highest 16-bit value, so one more step would give 0, the stamp of a
  // buffer never used.
  pool.use_counter = 0xFFFF;
  stamp_buffer(pool, *buffer(c.stamped));
  EXPECT_EQ(stamps(), c.after);
  // The counter must end at the stamp just given, so that the next one handed out is higher than
  // all the others.
  EXPECT_EQ(pool.use_counter, c.after[static_cast<std::size_t>(c.stamped)]);
}

// In "Shift" the least stamp above zero, 0x8000, comes down to 1, so 0x7FFF is taken off: 0xFFFF
// becomes 0x8000, and the restamped buffer gets the next value, 0x8001. In "StampOneRestamped" the
// stamps 1, 0x8000 and 0xFFFF become ranks 1, 2 and 3, and buffer 0 then moves from 1 to 4. Zeros
// stay zero unless their buffer is the one stamped.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferWrapTest,
    ::testing::Values(WrapCase{"Shift", {0, 0x8000, 0xFFFF, 0}, 2, {0, 1, 0x8001, 0}},
                      WrapCase{"OnlyHighest", {0xFFFF, 0, 0, 0}, 1, {1, 2, 0, 0}},
                      // A stamp of 1 leaves no room to shift: renumbered by rank instead.
                      WrapCase{"StampOneHeld", {1, 0x9000, 0, 0xFFFF}, 2, {1, 2, 4, 3}},
                      WrapCase{"StampOneRestamped", {1, 0x8000, 0xFFFF, 0}, 0, {4, 2, 3, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The buffer restamped at the wrap is the most recently used; it must not be the next one taken
// while buffer 0 still carries stamp 1.
TEST_F(NodePoolTest, ABufferInUseIsNotTakenAfterTheWrap) {
  for (int i = 1; i <= 4; ++i) ASSERT_NE(get(i, a()), nullptr);
  buffer(0)->use_stamp = 1;
  buffer(1)->use_stamp = 0xFFFD;
  buffer(2)->use_stamp = 0xFFFE;
  buffer(3)->use_stamp = 0xFFFF;
  pool.use_counter = 0xFFFF;
  rebuild_pool_links(pool);
  NodeBuffer* in_use = get(2, a());  // held in buffer 1; restamping it wraps the counter
  ASSERT_EQ(in_use, buffer(1));
  EXPECT_NE(in_use->use_stamp, 0);
  EXPECT_EQ(get(5, a()), buffer(0));
  EXPECT_EQ(get(6, a()), buffer(2));
  EXPECT_EQ(in_use->node_position, at(2));
}

TEST_F(NodePoolTest, FatalStops) {
  // Position 0 lies before the first node and is refused as a node position.
  EXPECT_EQ(test::fatal_output(os, [&] { (void)get_node(pool, 0, a()); }),
            "\nq-vault fatal error #237.");
  // Node 7 belongs to member 1, not to the host.
  EXPECT_EQ(test::fatal_output(os, [&] { (void)get(7, a()); }), "\nq-vault fatal error #231.");

  NodeBuffer* n = get(1, a());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(test::fatal_output(os, [&] { (void)mark_dirty(pool, *n, -1); }),
            "\nq-vault fatal error #216.");
  // The node now names a member that does not match the file it is held for, and write_node stops
  // on that.
  n->header.node_member = 3;
  EXPECT_EQ(test::fatal_output(os, [&] { (void)write_node(pool, *n); }),
            "\nq-vault fatal error #230.");
  // Put back, so that the close below gets past the member check and reaches the one on
  // update_flag.
  n->header.node_member = 0;

  // A changed node of a file whose update_flag is clear cannot be written back at close.
  ASSERT_EQ(mark_dirty(pool, *n, 1), kOk);
  const int writes = os.write_calls;
  EXPECT_EQ(test::fatal_output(os, [&] { (void)close_file(e, 0); }), "\nq-vault fatal error #206.");
  // The stop comes before anything is written, neither the node nor a header.
  EXPECT_EQ(os.write_calls, writes);
}

// The pool's choices as read from the buffers' fields alone, the rule that its node index and its
// recency order follow: the first buffer in array order that holds the node; for reuse, the
// buffer with the least stamp, ties to the earlier buffer (never-used buffers first).
NodeBuffer* holder_by_rule(NodePool& pool, std::int16_t file, std::uint32_t position) {
  for (int i = 0; i < pool.buffer_count; ++i) {
    NodeBuffer& b = pool.buffers[i];
    if (b.node_file == file && b.node_position == position) return &b;
  }
  return nullptr;
}
NodeBuffer* oldest_by_rule(NodePool& pool) {
  NodeBuffer* oldest = &pool.buffers[0];
  for (int i = 1; i < pool.buffer_count; ++i) {
    if (pool.buffers[i].use_stamp < oldest->use_stamp) oldest = &pool.buffers[i];
  }
  return oldest;
}

enum class Op {
  kGet,          // get_node
  kDirty,        // mark_dirty of the buffer the step before gave
  kNew,          // a new node laid out as ADDKEY lays one out (take_buffer, remember_node)
  kFailedRead,   // get_node of a node not held, whose read comes back short
  kFailedWrite,  // get_node whose buffer to reuse is dirty, and the write back fails
  kRelease,      // release_file_nodes of the file
  kCounter,      // use_counter set to `node` (above every stamp, as the pool keeps it)
  kRestart,      // stop_node_pool, then start_node_pool with as many buffers
};

// Drives a pool through steps and checks each buffer it gives against the rule, and each node it
// gives against the bytes last stored in it. Counts the wraps of the counter by their kind.
class RuleCheck {
 public:
  RuleCheck(NodePool& pool, test::FakePlatform& os) : pool_(pool), os_(os) {}

  // The node at `position` of `file` holds `first_byte` at the start of its body.
  void know(FileControlBlock& file, std::uint32_t position, std::uint8_t first_byte) {
    first_bytes_[{file.file_number, position}] = first_byte;
  }

  // Runs one step; `want` is the number of the buffer the step must take or find (-1: none is
  // given). Returns the buffer given.
  NodeBuffer* step(Op op, FileControlBlock* file, std::uint32_t value, int want) {
    std::uint16_t least_used = 0;
    for (int i = 0; i < pool_.buffer_count; ++i) {
      const std::uint16_t s = pool_.buffers[i].use_stamp;
      if (s != 0 && (least_used == 0 || s < least_used)) least_used = s;
    }
    const std::uint16_t counter = pool_.use_counter;
    NodeBuffer* const given = run(op, file, value);
    if (want != kRuleOnly) {
      EXPECT_EQ(number(given), want);
    }
    const bool stamps = op != Op::kRelease && op != Op::kCounter && op != Op::kRestart;
    wrapped = stamps && pool_.use_counter < counter;
    if (wrapped) ++(least_used == 1 ? ranked_wraps : shifted_wraps);
    last_ = op == Op::kGet || op == Op::kNew || op == Op::kDirty ? given : nullptr;
    return given;
  }

  static constexpr int kRuleOnly = -2;
  int shifted_wraps = 0;  // the stamps moved down, the least to 1
  int ranked_wraps = 0;   // the stamps renumbered by rank, a stamp of 1 being held
  bool wrapped = false;   // in the last step

 private:
  int number(const NodeBuffer* b) const {
    return b == nullptr ? -1 : static_cast<int>(b - pool_.buffers);
  }

  NodeBuffer* run(Op op, FileControlBlock* file, std::uint32_t value) {
    switch (op) {
      case Op::kGet:
        return get(*file, value);
      case Op::kDirty:
        EXPECT_NE(last_, nullptr);
        if (last_ != nullptr) {
          EXPECT_EQ(mark_dirty(pool_, *last_, last_->header.key_count), kOk);
        }
        return last_;
      case Op::kNew:
        return make(*file, value);
      case Op::kFailedRead:
        return fail(*file, value, true);
      case Op::kFailedWrite:
        return fail(*file, value, false);
      case Op::kRelease:
        EXPECT_EQ(pool_.release_file_nodes(*file), kOk);
        for (int i = 0; i < pool_.buffer_count; ++i) {
          const std::int16_t f = pool_.buffers[i].node_file;
          EXPECT_TRUE(f < file->file_number || f > file->file_number + file->header.member_count());
        }
        return nullptr;
      case Op::kCounter:
        for (int i = 0; i < pool_.buffer_count; ++i) EXPECT_LE(pool_.buffers[i].use_stamp, value);
        pool_.use_counter = static_cast<std::uint16_t>(value);
        return nullptr;
      case Op::kRestart: {
        const std::int16_t count = pool_.buffer_count;
        stop_node_pool(pool_);
        EXPECT_EQ(start_node_pool(pool_, count), kOk);
        return nullptr;
      }
    }
    return nullptr;
  }

  NodeBuffer* get(FileControlBlock& file, std::uint32_t position) {
    NodeBuffer* const held = holder_by_rule(pool_, file.file_number, position);
    NodeBuffer* const want = held != nullptr ? held : oldest_by_rule(pool_);
    const int reads = os_.read_calls;
    NodeBuffer* const got = get_node(pool_, position, file).node;
    EXPECT_EQ(got, want) << "node " << position << " of file " << file.file_number;
    EXPECT_EQ(os_.read_calls, reads + (held != nullptr ? 0 : 1));
    if (got != nullptr) {
      EXPECT_EQ(got->body[0], first_bytes_.at({file.file_number, position}));
    }
    return got;
  }

  // As new_node lays out a new node; its body starts with a byte of its own, and it is changed.
  NodeBuffer* make(FileControlBlock& file, std::uint32_t position) {
    EXPECT_EQ(holder_by_rule(pool_, file.file_number, position), nullptr);
    NodeBuffer* const want = oldest_by_rule(pool_);
    NodeBuffer* const b = take_buffer(pool_, nullptr).node;
    EXPECT_EQ(b, want);
    if (b == nullptr) return nullptr;
    settle_buffer(pool_, *b);
    b->node_position = position;
    b->node_file = file.file_number;
    remember_node(pool_, *b);
    b->dirty = kNodeDirty;
    b->header = NodeHeader{};
    b->header.node_member = static_cast<std::uint8_t>(file.header.member_number());
    set_node_kind(*b, file.header, true);
    b->body[0] = static_cast<std::uint8_t>(position / kNode * 7 + 3);
    know(file, position, b->body[0]);
    EXPECT_EQ(mark_dirty(pool_, *b, 0), kOk);
    return b;
  }

  // get_node of a node not held that fails: in its read (the buffer taken is left free), or in
  // the write back of the buffer it would take (which keeps its node and stays dirty).
  NodeBuffer* fail(FileControlBlock& file, std::uint32_t position, bool read) {
    EXPECT_EQ(holder_by_rule(pool_, file.file_number, position), nullptr);
    NodeBuffer* const want = oldest_by_rule(pool_);
    const NodeBuffer before = *want;
    if (read) {
      os_.short_read_at = os_.read_calls + 1;
      os_.short_read_bytes = 60;
    } else {
      EXPECT_EQ(want->dirty, kNodeDirty);
      os_.fail_write_at = os_.write_calls + 1;
    }
    const NodeResult failed = get_node(pool_, position, file);
    os_.short_read_at = 0;
    os_.fail_write_at = 0;
    EXPECT_EQ(failed.node, nullptr);
    EXPECT_EQ(failed.status, read ? READ_FAILED_ERR : WRITE_FAILED_ERR);
    if (read) {
      EXPECT_EQ(want->node_file, -1);
    } else {
      EXPECT_EQ(want->node_file, before.node_file);
      EXPECT_EQ(want->node_position, before.node_position);
      EXPECT_EQ(want->dirty, kNodeDirty);
    }
    return want;
  }

  NodePool& pool_;
  test::FakePlatform& os_;
  std::map<std::pair<std::int16_t, std::uint32_t>, std::uint8_t> first_bytes_;
  NodeBuffer* last_ = nullptr;
};

struct Step {
  Op op;
  char file;   // 'a' the host, 'm' its member, 'b' the other file
  int node;    // the node (at node * 128), or the counter's value
  int buffer;  // the buffer the step takes or finds, as the rule gives it; -1 = none
};
struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
  int shifted_wraps = 0;
  int ranked_wraps = 0;
};
void PrintTo(const SequenceCase& c, std::ostream* out) { *out << c.name; }

class PoolSequenceTest : public NodePoolTest, public ::testing::WithParamInterface<SequenceCase> {};

// Each step's buffer is the rule's, and the table's: four buffers, the stamps after each step in
// the comment where they decide.
TEST_P(PoolSequenceTest, EveryBufferGivenIsTheRules) {
  const SequenceCase& c = GetParam();
  ASSERT_EQ(mark_updated(e, a()), kOk);
  ASSERT_EQ(mark_updated(e, b()), kOk);
  RuleCheck check(pool, os);
  for (int i = 1; i <= kNodes; ++i) {
    check.know(i == kNodes ? member() : a(), at(i), static_cast<std::uint8_t>(0x10 + i));
    check.know(b(), at(i), static_cast<std::uint8_t>(0x40 + i));
  }
  for (std::size_t k = 0; k < c.steps.size(); ++k) {
    const Step& s = c.steps[k];
    SCOPED_TRACE(testing::Message() << "step " << k + 1);
    FileControlBlock* file = s.file == 'a' ? &a() : s.file == 'm' ? &member() : &b();
    const bool counter = s.op == Op::kCounter;
    check.step(s.op, file, counter ? static_cast<std::uint32_t>(s.node) : at(s.node), s.buffer);
  }
  EXPECT_EQ(check.shifted_wraps, c.shifted_wraps);
  EXPECT_EQ(check.ranked_wraps, c.ranked_wraps);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolSequenceTest,
    ::testing::Values(
        SequenceCase{"NeverUsedBuffersFirstInArrayOrder",
                     {{Op::kGet, 'a', 1, 0},
                      {Op::kGet, 'a', 2, 1},
                      {Op::kGet, 'a', 1, 0},  // held: 3 2 0 0
                      {Op::kGet, 'a', 3, 2},
                      {Op::kGet, 'a', 4, 3},  // 3 2 4 5
                      {Op::kGet, 'a', 5, 1},
                      {Op::kGet, 'a', 6, 0},  // 7 6 4 5
                      {Op::kGet, 'a', 2, 2}}},
        // Buffers freed by the release keep their stamps, and their place in the order.
        SequenceCase{"ReleaseOfOneFileAmongSeveral",
                     {{Op::kGet, 'b', 1, 0},
                      {Op::kGet, 'a', 1, 1},
                      {Op::kGet, 'm', 7, 2},
                      {Op::kDirty, 'm', 7, 2},
                      {Op::kGet, 'b', 2, 3},  // 1 2 4 5
                      {Op::kRelease, 'a', 0, -1},
                      {Op::kGet, 'b', 1, 0},
                      {Op::kGet, 'a', 1, 1},  // read again, into the oldest: 6 7 4 5
                      {Op::kGet, 'm', 7, 2},  // as written back
                      {Op::kGet, 'b', 2, 3},  // 6 7 8 9
                      {Op::kGet, 'b', 3, 0}}},
        SequenceCase{"NodesOfTwoFilesAtOnePosition",
                     {{Op::kGet, 'a', 3, 0},
                      {Op::kGet, 'b', 3, 1},
                      {Op::kGet, 'a', 3, 0},
                      {Op::kRelease, 'b', 0, -1},
                      {Op::kGet, 'a', 3, 0},
                      {Op::kGet, 'b', 3, 2}}},
        SequenceCase{"AFailedReadFreesTheBufferItTook",
                     {{Op::kGet, 'a', 1, 0},
                      {Op::kGet, 'a', 2, 1},
                      {Op::kFailedRead, 'a', 3, 2},  // stamped before the read: 1 2 3 0
                      {Op::kGet, 'a', 3, 3},
                      {Op::kGet, 'a', 4, 0},
                      {Op::kGet, 'a', 5, 1},
                      {Op::kGet, 'a', 6, 2},  // the free buffer, now the oldest
                      {Op::kGet, 'a', 3, 3}}},
        SequenceCase{"AFailedWriteBackKeepsTheNodeWhereItWas",
                     {{Op::kGet, 'a', 1, 0},
                      {Op::kDirty, 'a', 1, 0},
                      {Op::kGet, 'a', 2, 1},
                      {Op::kGet, 'a', 3, 2},
                      {Op::kGet, 'a', 4, 3},  // 2 3 4 5
                      {Op::kFailedWrite, 'a', 5, 0},
                      {Op::kGet, 'a', 1, 0},  // 6 3 4 5
                      {Op::kGet, 'a', 5, 1}}},
        SequenceCase{"NewNodesAreFoundWhereTheyWereLaidOut",
                     {{Op::kGet, 'a', 1, 0},
                      {Op::kNew, 'a', 9, 1},
                      {Op::kGet, 'a', 2, 2},
                      {Op::kNew, 'm', 10, 3},
                      {Op::kGet, 'a', 9, 1},  // 1 5 3 4
                      {Op::kGet, 'a', 3, 0},
                      {Op::kGet, 'a', 4, 2},
                      {Op::kGet, 'm', 10, 3},
                      {Op::kGet, 'a', 5, 1},  // node 9 written back: 6 9 7 8
                      {Op::kGet, 'a', 9, 0},
                      {Op::kNew, 'b', 11, 2}}},
        SequenceCase{"ARestartForgetsEveryNode",
                     {{Op::kGet, 'a', 1, 0},
                      {Op::kGet, 'a', 2, 1},
                      {Op::kGet, 'a', 3, 2},
                      {Op::kRestart, 'a', 0, -1},
                      {Op::kGet, 'a', 3, 0},
                      {Op::kGet, 'a', 2, 1},
                      {Op::kGet, 'a', 5, 2}}},
        // fffd fffe ffff 0; restamping buffer 0 shifts them down to 1 2 3, and it gets 4.
        SequenceCase{"AWrapThatShiftsTheStamps",
                     {{Op::kCounter, 'a', 0xFFFC, -1},
                      {Op::kGet, 'a', 1, 0},
                      {Op::kGet, 'a', 2, 1},
                      {Op::kGet, 'a', 3, 2},
                      {Op::kGet, 'a', 1, 0},
                      {Op::kGet, 'a', 4, 3},
                      {Op::kGet, 'a', 5, 1},
                      {Op::kGet, 'a', 6, 2},
                      {Op::kGet, 'a', 2, 0}},
                     1,
                     0},
        // 1 fffc fffd fffe, then buffer 1 at ffff; restamping buffer 2 ranks them 1 4 2 3, and it
        // gets 5.
        SequenceCase{"AWrapWhileStampOneIsHeld",
                     {{Op::kGet, 'a', 1, 0},
                      {Op::kCounter, 'a', 0xFFFB, -1},
                      {Op::kGet, 'a', 2, 1},
                      {Op::kGet, 'a', 3, 2},
                      {Op::kGet, 'a', 4, 3},
                      {Op::kGet, 'a', 2, 1},
                      {Op::kGet, 'a', 3, 2},
                      {Op::kGet, 'a', 5, 0},
                      {Op::kGet, 'a', 6, 3},  // 6 4 5 7
                      {Op::kGet, 'a', 2, 1},
                      {Op::kGet, 'a', 1, 2}},
                     0,
                     1}),
    [](const auto& info) { return std::string(info.param.name); });

class NodePoolRandomTest : public ::testing::TestWithParam<std::int16_t> {};

// Long random runs of every step, for pools from the least to the largest the start-up accepts,
// each buffer given checked against the rule; the counter is sent towards its wrap often, and at
// once after a wrap half of the time, so that both kinds of renormalisation happen many times.
TEST_P(NodePoolRandomTest, EveryBufferGivenIsTheRules) {
  const std::int16_t count = GetParam();
  const unsigned seed = 20240917u + static_cast<unsigned>(count);
  SCOPED_TRACE(testing::Message() << count << " buffers, seed " << seed);
  const int nodes = 2 * count + 5;
  test::FakePlatform os;
  os.files["a"] = index_file(1, 0x10, nodes);
  os.files["b"] = index_file(0, 0x40, nodes);
  Engine e{os};
  NodePool pool{e};
  ASSERT_EQ(start_engine_and_pool(pool, count, 10, 1), kOk);
  ASSERT_EQ(open_file(e, 0, "a", 0), kOk);
  ASSERT_EQ(open_file(e, 5, "b", 0), kOk);
  ASSERT_EQ(mark_updated(e, e.file_blocks[0]), kOk);
  ASSERT_EQ(mark_updated(e, e.file_blocks[5]), kOk);
  RuleCheck check(pool, os);
  struct Known {
    FileControlBlock* file;
    std::uint32_t position;
  };
  std::vector<Known> known;
  for (int i = 1; i <= nodes; ++i) {
    FileControlBlock* in_a = &e.file_blocks[i == nodes || i % 8 == 0 ? 1 : 0];
    known.push_back({in_a, at(i)});
    check.know(*in_a, at(i), static_cast<std::uint8_t>(0x10 + i));
    known.push_back({&e.file_blocks[5], at(i)});
    check.know(e.file_blocks[5], at(i), static_cast<std::uint8_t>(0x40 + i));
  }
  std::uint32_t next_new[2] = {at(nodes + 1), at(nodes + 1)};  // in a, in b
  std::mt19937 random(seed);
  NodeBuffer* last = nullptr;
  for (int k = 0; k < 20000 && !HasFailure(); ++k) {
    const unsigned roll = random() % 100;
    const Known& pick = known[random() % known.size()];
    if (roll < 10 && last != nullptr) {
      last = check.step(Op::kDirty, nullptr, 0, RuleCheck::kRuleOnly);
    } else if (roll < 15) {
      const int in_b = static_cast<int>(random() % 2);
      FileControlBlock* file = &e.file_blocks[in_b ? 5 : random() % 2];
      known.push_back({file, next_new[in_b]});
      last = check.step(Op::kNew, file, next_new[in_b], RuleCheck::kRuleOnly);
      next_new[in_b] += kNode;
    } else if (roll < 17) {
      check.step(Op::kRelease, &e.file_blocks[random() % 2 ? 5 : 0], 0, RuleCheck::kRuleOnly);
      last = nullptr;
    } else if (roll < 19 &&
               holder_by_rule(pool, pick.file->file_number, pick.position) == nullptr) {
      check.step(Op::kFailedRead, pick.file, pick.position, RuleCheck::kRuleOnly);
      last = nullptr;
    } else if (roll < 22 || (check.wrapped && roll < 60)) {
      const auto near_wrap = static_cast<std::uint16_t>(0xFFFF - random() % 4);
      if (pool.use_counter < near_wrap) {
        check.step(Op::kCounter, nullptr, near_wrap, RuleCheck::kRuleOnly);
      }
      last = nullptr;
    } else {
      last = check.step(Op::kGet, pick.file, pick.position, RuleCheck::kRuleOnly);
    }
  }
  EXPECT_GT(check.shifted_wraps, 10);
  EXPECT_GT(check.ranked_wraps, 10);
}

INSTANTIATE_TEST_SUITE_P(PoolSizes, NodePoolRandomTest, ::testing::Values(3, 4, 7, 16, 399));

// A fresh pool arranged by hand: the order rebuilt from the stamps gives the buffers in the
// rule's order, equal stamps in array order, each one stamped as it is taken.
TEST(NodePoolRule, ARebuiltOrderFollowsTheStamps) {
  test::FakePlatform os;
  Engine e{os};
  NodePool pool{e};
  ASSERT_EQ(start_engine_and_pool(pool, 8, 10, 1), kOk);
  const std::uint16_t stamps[] = {5, 0, 5, 2, 0, 9, 5, 1};
  for (int i = 0; i < 8; ++i) pool.buffers[i].use_stamp = stamps[i];
  pool.use_counter = 9;
  rebuild_pool_links(pool);
  std::vector<int> order;
  for (int k = 0; k < 8; ++k) {
    NodeBuffer* const want = oldest_by_rule(pool);
    NodeBuffer* const taken = take_buffer(pool, nullptr).node;
    ASSERT_EQ(taken, want);
    order.push_back(static_cast<int>(taken - pool.buffers));
    stamp_buffer(pool, *taken);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 4, 7, 3, 0, 2, 6, 5}));
}

// The records, their links and the index slots share one block, so the start-up takes two blocks
// for every pool it accepts, the largest included (399 buffers of 128-byte nodes).
TEST(NodePoolRule, TheStartTakesTwoBlocksUpToTheLargestPool) {
  struct Case {
    std::int16_t buffers, sectors;
    Status want;
  };
  for (const Case c : {Case{3, 1, kOk}, Case{399, 1, kOk}, Case{400, 1, NO_ENGINE_MEMORY_ERR},
                       Case{119, 4, kOk}}) {
    SCOPED_TRACE(c.buffers);
    test::FakePlatform os;
    Engine e{os};
    NodePool pool{e};
    ASSERT_EQ(start_engine(e, 10, c.sectors), kOk);
    const int calls = os.alloc_calls;
    EXPECT_EQ(start_node_pool(pool, c.buffers), c.want);
    if (c.want != kOk) continue;
    EXPECT_EQ(os.alloc_calls, calls + 2);
    // Every buffer is taken in array order before any is taken again.
    for (int i = 0; i < c.buffers; ++i) {
      NodeBuffer* const b = take_buffer(pool, nullptr).node;
      ASSERT_EQ(b, &pool.buffers[i]);
      stamp_buffer(pool, *b);
    }
    EXPECT_EQ(take_buffer(pool, nullptr).node, &pool.buffers[0]);
  }
}

}  // namespace
}  // namespace qv
