// Node geometry, index file creation with its header area rounded to whole nodes, and the
// definition of additional members.
#include "files/index_create.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "files/file_open.h"
#include "files/space.h"
#include "files/transfer.h"
#include "tests/files/file_fixture.h"

namespace qv {
namespace {

using test::Bytes;

// The first four fields are the inputs; the rest are the limits expected in the header.
struct GeometryCase {
  std::uint16_t node_size;
  std::int16_t key_length;
  std::uint8_t key_type, duplicate_flag;
  std::uint16_t branch_byte_limit;
  std::int16_t branch_max_keys, leaf_max_keys;
  std::uint16_t leaf_byte_limit;
};

// With S as key length plus count bytes, the rows fit these sums: the branch limit is node size -
// 14, and a branch entry takes S + 4. A leaf entry takes S + 4 too, or just S with duplicate flag
// 1. The leaf byte limit is leaf keys times entry size, less S. For 512/12/0/0: 498 / 16 = 31 keys
// and 31 * 16 - 12 = 484. With flag 1: 498 / 12 = 41 and 41 * 12 - 12 = 480.
TEST(NodeGeometry, Figures) {
  constexpr GeometryCase kCases[] = {
      {512, 12, 0, 0, 498, 31, 31, 484}, {512, 12, 0, 1, 498, 31, 41, 480},
      {512, 10, 4, 0, 498, 33, 33, 484},  // one count byte: S = 11
      {128, 32, 12, 0, 114, 3, 3, 80},    // both count bytes: S = 34
      {128, 33, 0, 0, 114, 3, 3, 78},    {128, 34, 12, 0, 114, 2, 2, 44},
      {256, 6, 0, 1, 242, 24, 40, 234},  // a free-space index
  };
  for (const GeometryCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.node_size << "/" << c.key_length << "/" << int{c.key_type}
                                    << "/" << int{c.duplicate_flag});
    FileHeader h;
    compute_node_geometry(h, c.node_size, c.key_length, c.key_type, c.duplicate_flag);
    EXPECT_EQ(h.node_size(), c.node_size);
    EXPECT_EQ(h.branch_byte_limit(), c.branch_byte_limit);
    EXPECT_EQ(h.branch_max_keys(), c.branch_max_keys);
    EXPECT_EQ(h.leaf_max_keys(), c.leaf_max_keys);
    EXPECT_EQ(h.leaf_byte_limit(), c.leaf_byte_limit);
  }
}

class IndexCreateTest : public ::testing::Test {
 protected:
  // Ten file blocks, numbers 0 to 9. The sectors set the node size of new files at 128 bytes each:
  // 1 gives 128, 4 gives 512.
  void start(std::int16_t sectors) { ASSERT_EQ(start_engine(e, 10, sectors), kOk); }
  void expect_nothing_held() { test::expect_no_file_held(e, os); }

  test::FakePlatform os;
  Engine e{os};
};

// One call of create_index_file that must fail: the engine's sectors, then the file number, key
// and member count passed to it.
struct CreateRefusal {
  const char* name;
  std::int16_t sectors, n, key_length, key_type, members;
  Status want;
};
void PrintTo(const CreateRefusal& c, std::ostream* out) { *out << c.name; }

class CreateRefusalTest : public IndexCreateTest,
                          public ::testing::WithParamInterface<CreateRefusal> {};

TEST_P(CreateRefusalTest, CreatesNothing) {
  const CreateRefusal& c = GetParam();
  start(c.sectors);
  EXPECT_EQ(create_index_file(e, c.n, "ix", c.key_length, c.key_type, 0, c.members, 512, 0),
            c.want);
  EXPECT_EQ(e.errors.engine_error, c.want);
  EXPECT_FALSE(os.exists("ix"));
  // Arguments are judged before the platform is touched, so not even the test for an existing file
  // has been made.
  EXPECT_EQ(os.open_calls, 0);
  expect_nothing_held();
}

// The order is member count, file numbers, entries per node, key length, key type. A file at 5
// with 5 members would need block 10, one past the last. Key length 33 with type 0 still gets 114
// / 37 = 3 entries, so it passes the entry check and fails on its length. Type 258 is refused
// because its low byte, the part the header stores, is 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateRefusalTest,
    ::testing::Values(CreateRefusal{"MemberCount32", 4, 0, 10, 0, 32, MEMBER_ERR},
                      CreateRefusal{"MemberCountNegative", 4, 0, 10, 0, -1, MEMBER_ERR},
                      CreateRefusal{"MemberCountBeforeRange", 4, -1, 10, 0, 32, MEMBER_ERR},
                      CreateRefusal{"NegativeNumber", 4, -1, 10, 0, 0, FILE_NUMBER_RANGE_ERR},
                      CreateRefusal{"LastMemberAtFileCount", 4, 5, 10, 0, 5, FILE_NUMBER_RANGE_ERR},
                      // 114 / 40 = 2 entries fit a branch node: 20 before the key length
                      CreateRefusal{"KminBeforeKeyLength", 1, 0, 34, 12, 0, KMIN_ERR},
                      CreateRefusal{"KeyLength33", 1, 0, 33, 0, 0, KEY_LENGTH_ERR},
                      CreateRefusal{"KeyLengthZero", 4, 0, 0, 0, 0, KEY_LENGTH_ERR},
                      CreateRefusal{"KeyLengthBeforeKeyType", 4, 0, 40, 2, 0, KEY_LENGTH_ERR},
                      CreateRefusal{"KeyType2", 4, 0, 10, 2, 0, KEY_TYPE_ERR},
                      CreateRefusal{"KeyType3", 4, 0, 10, 3, 0, KEY_TYPE_ERR},
                      CreateRefusal{"KeyTypeStoredAs2", 4, 0, 10, 258, 0, KEY_TYPE_ERR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IndexCreateTest, ABlockInUseIsRefused) {
  start(4);
  // File 1 with two members needs blocks 1 to 3. The last of them belongs to a virtually closed
  // file, which is enough to refuse the whole creation.
  e.file_blocks[3].status = 'v';
  EXPECT_EQ(create_index_file(e, 1, "ix", 10, 0, 0, 2, 512, 0), FILE_NUMBER_IN_USE_ERR);
  EXPECT_FALSE(os.exists("ix"));
}

TEST_F(IndexCreateTest, TheLargestKeyOfA128ByteNodeIsAccepted) {
  start(1);
  // An entry takes 32 + 2 + 4 = 38 bytes and 114 / 38 is exactly 3, the smallest count accepted;
  // two bytes more per key leave 2 and are refused.
  ASSERT_EQ(create_index_file(e, 0, "ix", 32, 12, 0, 0, 0, 0), kOk);
  EXPECT_EQ(e.file_blocks[0].header.branch_max_keys(), 3);
}

TEST_F(IndexCreateTest, AnExistingFileIsLeftUntouched) {
  start(4);
  const Bytes existing = {1, 2, 3, 4, 5};
  os.files["ix"] = existing;
  EXPECT_EQ(create_index_file(e, 0, "ix", 10, 0, 0, 1, 512, 0), FILE_EXISTS_ERR);
  EXPECT_EQ(e.errors.engine_error, FILE_EXISTS_ERR);
  EXPECT_EQ(os.files["ix"], existing);
  // Existence is tested by opening the file, not by creating it, since a create could destroy the
  // contents. That test handle must be given back as well.
  EXPECT_EQ(os.create_calls, 0);
  expect_nothing_held();
}

TEST_F(IndexCreateTest, ARefusedCreateIs16) {
  start(4);
  os.fail_open_at = 2;  // the test open fails on the missing file; the create is call 2
  EXPECT_EQ(create_index_file(e, 0, "ix", 10, 0, 0, 1, 512, 0), CREATE_FAILED_ERR);
  expect_nothing_held();
  const std::string long_name(32, 'x');
  EXPECT_EQ(create_index_file(e, 0, long_name.c_str(), 10, 0, 0, 1, 512, 0), CREATE_FAILED_ERR);
  // Still 2: a name of 32 characters is turned down before the platform is called.
  EXPECT_EQ(os.open_calls, 2);
}

TEST_F(IndexCreateTest, TheNewFileHoldsTheHostHeaderAndEmptySlots) {
  start(4);
  // Block 2 will be member 1's. Stale bytes there must not survive into the new file or the block.
  e.file_blocks[2].header.set_reserved_12(0xFFFFFFFF);  // left over from an earlier file
  // File 1 takes blocks 1 to 3: key length 12, key type 0, duplicate flag 1, two members,
  // extension size 1024 and mode 9.
  ASSERT_EQ(create_index_file(e, 1, "ix", 12, 0, 1, 2, 1024, 9), kOk);

  FileHeader want;
  want.set_header_version(97);
  compute_node_geometry(want, 512, 12, 0, 1);
  want.set_extension_size(1024);
  want.set_file_mode(0);  // 1 and 8 are never stored by creation
  want.set_file_type(kFileTypeIndex);
  want.set_duplicate_flag(1);
  want.set_key_length(12);
  // Three headers need 192 bytes, rounded up to one node of 512. The end fields hold the offset of
  // the last byte, hence 511.
  want.set_logical_end(511);
  want.set_physical_end(511);
  want.set_member_count(2);
  Bytes disk = test::file_of({want, FileHeader{}, FileHeader{}}, 512);
  EXPECT_EQ(os.files["ix"], disk);
  EXPECT_EQ(e.file_blocks[1].header.bytes, want.bytes);
  EXPECT_EQ(e.file_blocks[2].header.bytes, FileHeader{}.bytes);

  EXPECT_EQ(e.file_blocks[1].status, 'y');
  EXPECT_EQ(e.file_blocks[1].file_number, 1);
  // A fresh stamp makes the file the most recently used one, so it is not the first choice for a
  // virtual close.
  EXPECT_EQ(e.file_blocks[1].use_stamp, e.file_use_counter);
  EXPECT_NE(e.file_blocks[1].use_stamp, 0);
  // Status 'm' marks a member whose block is reserved but whose header has not been defined yet.
  EXPECT_EQ(e.file_blocks[2].status, 'm');
  EXPECT_EQ(e.file_blocks[3].status, 'm');
  EXPECT_EQ(e.file_blocks[4].status, 'n');
  EXPECT_EQ(e.open_handle_count, 1);

  // Closed and opened again, the empty slots pass the checks of an open.
  ASSERT_EQ(close_file(e, 1), kOk);
  // A zero slot has key type 0, which is allowed, so the open accepts it and marks the block 'y'
  // rather than 'm'.
  ASSERT_EQ(open_file(e, 1, "ix", 0), kOk);
  EXPECT_EQ(e.file_blocks[3].status, 'y');
}

TEST_F(IndexCreateTest, APermanentModeIsKeptOutOfTheBudget) {
  start(4);
  // 0x0B is 8 + 2 + 1; creation drops 8 and 1, which leaves the permanent bit.
  ASSERT_EQ(create_index_file(e, 0, "ix", 12, 0, 0, 0, 1024, 0x0B), kOk);
  EXPECT_EQ(e.file_blocks[0].header.file_mode(), kModePermanent);
  // With no use stamp and no place in the handle count, the file stays out of the choice of files
  // to close virtually.
  EXPECT_EQ(e.file_blocks[0].use_stamp, 0);
  EXPECT_EQ(e.open_handle_count, 0);
}

struct AreaCase {
  std::int16_t sectors, members;
  std::uint32_t area;
};

TEST_F(IndexCreateTest, TheHeaderAreaIsWholeNodes) {
  // The headers take (members + 1) * 64 bytes, rounded up to whole nodes. With 4 sectors, 8
  // members need 576 bytes and get two nodes, 1024, while 7 members need exactly 512. With 2
  // sectors, 4 members need 320 and get two nodes of 256.
  constexpr AreaCase kCases[] = {{1, 31, 2048}, {4, 8, 1024}, {4, 7, 512},
                                 {4, 0, 512},   {1, 0, 128},  {2, 4, 512}};
  for (const AreaCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.sectors << " sectors, " << c.members << " members");
    // A new platform for each case, because a second "ix" on the same one would be refused as
    // existing.
    test::FakePlatform fresh;
    Engine engine(fresh);
    ASSERT_EQ(start_engine(engine, 40, c.sectors), kOk);
    ASSERT_EQ(create_index_file(engine, 0, "ix", 10, 0, 0, c.members, 0, 0), kOk);
    const FileHeader& h = engine.file_blocks[0].header;
    EXPECT_EQ(h.logical_end(), c.area - 1);
    EXPECT_EQ(h.physical_end(), c.area - 1);
    EXPECT_EQ(fresh.files["ix"].size(), c.area);
    // The first space handed out starts right behind the header area, so no node can overlap a
    // header slot.
    EXPECT_EQ(allocate_space(engine, engine.file_blocks[0], h.node_size()).position, c.area);
  }
}

// Starts with an index at 0 whose three members are still undefined. The host header is saved as
// stored, to show later that defining a member does not alter it.
class DefineMemberTest : public IndexCreateTest {
 protected:
  void SetUp() override {
    start(4);
    ASSERT_EQ(create_index_file(e, 0, "ix", 10, 0, 0, 3, 1024, 0), kOk);
    host_on_disk = test::header_at(os.files["ix"], 0);
  }
  FileHeader host_on_disk;
};

TEST_F(DefineMemberTest, WritesAFreshHeaderIntoItsSlot) {
  ASSERT_EQ(define_member(e, 0, 8, 4, 1, 2), kOk);
  FileHeader want;
  want.set_header_version(97);
  // A member has its own key and so its own limits, but it shares the file's node size of 512.
  compute_node_geometry(want, 512, 8, 4, 1);
  want.set_key_type(4);
  want.set_duplicate_flag(1);
  want.set_key_length(8);
  want.set_file_type(kFileTypeIndex);
  // Mode, extension size, both ends and the member count belong to the host. A member's header has
  // all bits set in these fields, which for the signed count is -1.
  want.set_file_mode(0xFFFF);
  want.set_extension_size(0xFFFF);
  want.set_logical_end(0xFFFFFFFF);
  want.set_physical_end(0xFFFFFFFF);
  want.set_member_count(-1);
  want.set_member_number(2);
  EXPECT_EQ(want.leaf_max_keys(), 55);  // 498 / 9
  const Bytes& f = os.files["ix"];
  EXPECT_EQ(test::header_at(f, 2).bytes, want.bytes);
  EXPECT_EQ(test::header_at(f, 0).bytes, host_on_disk.bytes);
  // Slots 1 and 3 stay zero: members may be defined in any order, and each definition writes only
  // its own slot.
  EXPECT_EQ(test::header_at(f, 1).bytes, FileHeader{}.bytes);
  EXPECT_EQ(test::header_at(f, 3).bytes, FileHeader{}.bytes);

  const FileControlBlock& member = e.file_blocks[2];
  EXPECT_EQ(member.status, 'y');
  EXPECT_EQ(member.file_number, 2);
  // The member gets no handle of its own; reads and writes go through the host's.
  EXPECT_EQ(member.handle, -1);
  EXPECT_EQ(e.file_blocks[1].status, 'm');
  EXPECT_EQ(e.file_blocks[3].status, 'm');
}

// Key length, key type and member ordinal of a definition that must fail on the three-member file.
struct DefineRefusal {
  const char* name;
  std::int16_t key_length, key_type, k;
  Status want;
};
void PrintTo(const DefineRefusal& c, std::ostream* out) { *out << c.name; }

class DefineRefusalTest : public DefineMemberTest,
                          public ::testing::WithParamInterface<DefineRefusal> {};

TEST_P(DefineRefusalTest, LeavesTheMemberUndefined) {
  const DefineRefusal& c = GetParam();
  const Bytes before = os.files["ix"];
  EXPECT_EQ(define_member(e, 0, c.key_length, c.key_type, 0, c.k), c.want);
  EXPECT_EQ(e.errors.engine_error, c.want);
  EXPECT_EQ(os.files["ix"], before);
  // The blocks keep 'm', so a refused member can still be defined with other arguments.
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(e.file_blocks[k].status, 'm') << k;
}

// Ordinals run from 1 to the member count, here 3; 0 would be the host itself. A key of 200 leaves
// 498 / 204 = 2 entries, so the entry check refuses it before its length is looked at.
INSTANTIATE_TEST_SUITE_P(Cases, DefineRefusalTest,
                         ::testing::Values(DefineRefusal{"OrdinalZero", 10, 0, 0, MEMBER_ERR},
                                           DefineRefusal{"PastTheMemberCount", 10, 0, 4,
                                                         MEMBER_ERR},
                                           DefineRefusal{"Kmin", 200, 0, 1, KMIN_ERR},
                                           DefineRefusal{"KeyLength33", 33, 0, 1, KEY_LENGTH_ERR},
                                           DefineRefusal{"KeyType3", 10, 3, 1, KEY_TYPE_ERR}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DefineMemberTest, RefusesADefinedMemberAndFilesThatAreNoIndex) {
  ASSERT_EQ(define_member(e, 0, 8, 0, 0, 1), kOk);
  // The first definition set the block to 'y'. A second would overwrite a header that is in use,
  // so it is refused.
  EXPECT_EQ(define_member(e, 0, 8, 0, 0, 1), FILE_NUMBER_IN_USE_ERR);
  EXPECT_EQ(define_member(e, 5, 8, 0, 0, 1), BLOCK_STATE_ERR);  // not open

  os.files["d"] = test::file_of({test::fixed_header()});
  // Block 5 was refused above for not being open. With a data file in it the refusal changes to
  // the file type, since only an index has members.
  ASSERT_EQ(open_file(e, 5, "d", 0), kOk);
  EXPECT_EQ(define_member(e, 5, 8, 0, 0, 1), FILE_TYPE_ERR);
  EXPECT_EQ(e.errors.engine_error, FILE_TYPE_ERR);
}

TEST_F(DefineMemberTest, AnUndefinedMemberIsClosedOnlyWithItsHost) {
  // Its slot holds the zero image, member_number 0 included; its status still says member.
  EXPECT_EQ(close_file(e, 2), MEMBER_ERR);
  EXPECT_EQ(e.file_blocks[2].status, 'm');
  EXPECT_EQ(e.file_blocks[0].status, 'y');
  EXPECT_EQ(os.open_handles(), 1);
  // Closing the host frees all four blocks, whether their members were defined or not.
  ASSERT_EQ(close_file(e, 0), kOk);
  for (int k = 0; k <= 3; ++k) EXPECT_EQ(e.file_blocks[k].status, 'n') << k;
}

TEST_F(DefineMemberTest, AVirtuallyClosedFileIsReopenedFirst) {
  ASSERT_EQ(close_least_recent(e), 1);
  ASSERT_EQ(e.file_blocks[0].status, 'v');
  // The virtual close changes the host's status only; an undefined member must stay recognisable
  // while the file has no handle.
  ASSERT_EQ(e.file_blocks[1].status, 'm');
  ASSERT_EQ(define_member(e, 0, 8, 0, 0, 1), kOk);
  EXPECT_EQ(e.file_blocks[0].status, 'y');
  EXPECT_EQ(e.file_blocks[1].status, 'y');
  // Unlike a full open_file, the reopen keeps 'm' for a member that is still undefined, so it can
  // be defined later.
  EXPECT_EQ(e.file_blocks[2].status, 'm');
  EXPECT_EQ(test::header_at(os.files["ix"], 1).member_number(), 1);
  EXPECT_EQ(os.open_handles(), 1);
}

TEST_F(DefineMemberTest, AFailedHeaderWriteLeavesTheMemberDefined) {
  // Counted from the writes that creation already made, so the write refused is the first one
  // define_member issues.
  os.fail_write_at = os.write_calls + 1;
  EXPECT_EQ(define_member(e, 0, 8, 0, 0, 3), WRITE_FAILED_ERR);
  EXPECT_EQ(e.file_blocks[3].status, 'y');
}

}  // namespace
}  // namespace qv
