// Header reads and writes, open_file's checks in their order, mode handling, close_file and the
// update flag.
#include "files/file_open.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "files/transfer.h"
#include "tests/files/file_fixture.h"

namespace qv {
namespace {

using test::Bytes;
using Headers = std::vector<FileHeader>;

// Each test gets its own engine with 40 file blocks, numbered 0 to 39, on a fake platform that
// keeps files in memory and counts calls. The 4 sectors make 512 bytes the largest node size, so a
// header with 513 is refused. Tests plant header images in os.files, call the engine, then compare
// its blocks, the stored bytes and the call counts.
class FileOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(start_engine(e, 40, 4), kOk); }

  void expect_all_closed() { test::expect_no_file_held(e, os); }

  // The platform is declared before the engine because the engine is constructed on it; members
  // are built in this order and destroyed in reverse.
  test::FakePlatform os;
  Engine e{os};
};

struct RefusalCase {
  const char* name;
  // A plain function pointer is enough here because the lambdas in the table capture nothing.
  void (*mutate)(Headers&);  // applied to an index file of two members, opened at 20
  int busy_block;            // a block put in use first, or -1
  Status want;
};
// GoogleTest finds this overload by argument lookup and prints the case name in failures instead
// of a dump of the struct.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class OpenRefusalTest : public FileOpenTest, public ::testing::WithParamInterface<RefusalCase> {};

// Where a case holds two faults, the first check in the order decides.
TEST_P(OpenRefusalTest, RefusesInCheckOrderAndHoldsNothing) {
  const RefusalCase& c = GetParam();
  // Host and members take blocks 20, 21 and 22, so a case with busy_block 22 blocks the last
  // member while the host's own number stays free.
  Headers h = {test::index_header(2), test::member_header(1), test::member_header(2)};
  c.mutate(h);
  os.files["ix"] = test::file_of(h);
  if (c.busy_block >= 0) e.file_blocks[c.busy_block].status = 'y';
  EXPECT_EQ(open_file(e, 20, "ix", 0), c.want);
  // The code is both returned and left in the engine's error field; a caller may look at either
  // one.
  EXPECT_EQ(e.errors.engine_error, c.want);
  // The block was marked by the test, not by open_file, so the mark is taken back before checking
  // that nothing is held.
  if (c.busy_block >= 0) e.file_blocks[c.busy_block].status = 'n';
  expect_all_closed();
  // A refused open must leave the file as it was, so not even a header write is allowed on these
  // paths.
  EXPECT_EQ(os.write_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenRefusalTest,
    ::testing::Values(
        RefusalCase{"BadType", [](Headers& h) { h[0].set_file_type(3); }, -1, BAD_FILE_TYPE_ERR},
        RefusalCase{"TypeBeforeNodeSize",
                    [](Headers& h) {
                      // Both fields are faulty, and the expected code shows that the type is
                      // looked at before the node size. The other cases with "Before" in their
                      // names work the same way.
                      h[0].set_file_type(-1);
                      h[0].set_node_size(1024);
                    },
                    -1, BAD_FILE_TYPE_ERR},
        RefusalCase{"NodeSizeAboveThePool", [](Headers& h) { h[0].set_node_size(513); }, -1,
                    NODE_SIZE_ERR},
        RefusalCase{"NodeSizeBeforeVersion",
                    [](Headers& h) {
                      h[0].set_node_size(1024);
                      h[0].set_header_version(96);
                    },
                    -1, NODE_SIZE_ERR},
        RefusalCase{"OldVersion", [](Headers& h) { h[0].set_header_version(96); }, -1, VERSION_ERR},
        RefusalCase{"CompactedWithBadVersion",
                    [](Headers& h) {
                      // The version decides before the compacted flag is looked at, although the
                      // flag alone would be refused too.
                      h[0].set_update_flag(kUpdateFlagCompacted);
                      h[0].set_header_version(98);
                    },
                    -1, VERSION_ERR},
        RefusalCase{"VersionBeforeKeyLength",
                    [](Headers& h) {
                      h[0].set_header_version(79);
                      h[0].set_key_length(33);
                    },
                    -1, VERSION_ERR},
        RefusalCase{"KeyLength33", [](Headers& h) { h[0].set_key_length(33); }, -1, KEY_LENGTH_ERR},
        RefusalCase{"KeyLengthBeforeCompacted",
                    [](Headers& h) {
                      h[0].set_key_length(40);
                      h[0].set_update_flag(kUpdateFlagCompacted);
                    },
                    -1, KEY_LENGTH_ERR},
        RefusalCase{"Compacted", [](Headers& h) { h[0].set_update_flag(kUpdateFlagCompacted); }, -1,
                    COMPACTED_FILE_ERR},
        RefusalCase{"CompactedBeforeMembers",
                    [](Headers& h) {
                      h[0].set_update_flag(kUpdateFlagCompacted);
                      h[0].set_member_count(32);
                    },
                    -1, COMPACTED_FILE_ERR},
        RefusalCase{"MemberCount32", [](Headers& h) { h[0].set_member_count(32); }, -1, MEMBER_ERR},
        RefusalCase{"MemberCountNegative", [](Headers& h) { h[0].set_member_count(-1); }, -1,
                    MEMBER_ERR},
        RefusalCase{"AMemberHeaderOpenedAlone", [](Headers& h) { h[0] = test::member_header(1); },
                    -1, MEMBER_ERR},
        RefusalCase{"MembersBeforeUpdateFlag",
                    [](Headers& h) {
                      // A member number other than 0 marks a header that is no host. That is
                      // refused before the in-progress flag is considered.
                      h[0].set_member_number(2);
                      h[0].set_update_flag(kUpdateFlagInProgress);
                    },
                    -1, MEMBER_ERR},
        RefusalCase{"LeftOpenForUpdate",
                    [](Headers& h) { h[0].set_update_flag(kUpdateFlagInProgress); }, -1,
                    HEADER_STATE_ERR},
        RefusalCase{"DamagedFlag", [](Headers& h) { h[0].set_update_flag(1); }, -1,
                    HEADER_STATE_ERR},
        RefusalCase{"DataFileWithMembers",
                    [](Headers& h) {
                      // Members belong to index files only, so a fixed-length data file with a
                      // member count of 1 is refused even though 1 is within 0 to 31.
                      h[0] = test::fixed_header();
                      h[0].set_member_count(1);
                    },
                    -1, HEADER_STATE_ERR},
        RefusalCase{"UpdateFlagBeforeRange",
                    [](Headers& h) {
                      // A count of 20 is valid in itself, but 20 + 20 = 40 is one past the last
                      // block, 39. The header's state is judged before the members are placed in
                      // the table.
                      h[0].set_update_flag(kUpdateFlagInProgress);
                      h[0].set_member_count(20);
                    },
                    -1, HEADER_STATE_ERR},
        RefusalCase{"MembersPastTheTable", [](Headers& h) { h[0].set_member_count(20); }, -1,
                    FILE_NUMBER_RANGE_ERR},
        RefusalCase{"RangeBeforeBusyMember", [](Headers& h) { h[0].set_member_count(20); }, 22,
                    FILE_NUMBER_RANGE_ERR},
        RefusalCase{"BusyMember", [](Headers&) {}, 22, FILE_NUMBER_IN_USE_ERR},
        RefusalCase{"HostKeyType2", [](Headers& h) { h[0].set_key_type(2); }, -1, KEY_TYPE_ERR},
        RefusalCase{"MemberKeyType3", [](Headers& h) { h[2].set_key_type(3); }, -1, KEY_TYPE_ERR},
        RefusalCase{"HeaderStateBeforeKeyType",
                    [](Headers& h) {
                      // The key type is checked after the header state, so the in-progress flag
                      // decides here.
                      h[0].set_key_type(2);
                      h[0].set_update_flag(kUpdateFlagInProgress);
                    },
                    -1, HEADER_STATE_ERR},
        RefusalCase{"MemberHeaderUnreadable",
                    [](Headers& h) { h.pop_back(); },  // the file ends before member 2's header
                    -1, READ_FAILED_ERR}),
    [](const auto& info) { return std::string(info.param.name); });

// These refusals need nothing from the file, so they come before the platform is asked to open it;
// the open count at the end proves that for all of them.
TEST_F(FileOpenTest, RefusalsBeforeAnyOpen) {
  os.files["d"] = test::file_of({test::fixed_header()});
  EXPECT_EQ(open_file(e, -1, "d", 0), FILE_NUMBER_RANGE_ERR);
  EXPECT_EQ(open_file(e, 40, "d", 0), FILE_NUMBER_RANGE_ERR);
  // A virtually closed file has given up its handle but still owns its block, so status 'v' counts
  // as in use just like 'y'.
  e.file_blocks[3].status = 'v';
  EXPECT_EQ(open_file(e, 3, "d", 0), FILE_NUMBER_IN_USE_ERR);
  EXPECT_EQ(e.errors.engine_error, FILE_NUMBER_IN_USE_ERR);
  // A name longer than 31 characters cannot be opened.
  const std::string long_name(32, 'd');
  // The file exists under the long name, so the failure can only come from the name's 32
  // characters and not from a missing file.
  os.files[long_name] = os.files["d"];
  EXPECT_EQ(open_file(e, 4, long_name.c_str(), 0), OPEN_FAILED_ERR);
  EXPECT_EQ(e.file_blocks[4].status, 'n');
  EXPECT_EQ(os.open_calls, 0);
}

TEST_F(FileOpenTest, OpenFailuresReleaseTheHandle) {
  EXPECT_EQ(open_file(e, 0, "missing", 0), OPEN_FAILED_ERR);
  EXPECT_EQ(e.errors.engine_error, OPEN_FAILED_ERR);
  // Thirty bytes are less than one 64-byte header. The open itself succeeds and the read then
  // fails, so there is a handle that has to be given back.
  os.files["short"] = Bytes(30, 0);
  EXPECT_EQ(open_file(e, 0, "short", 0), READ_FAILED_ERR);
  expect_all_closed();
}

TEST_F(FileOpenTest, OpensAllThirtyOneMembersFromTheirSlots) {
  Headers h = {test::index_header(31)};
  for (std::int16_t k = 1; k <= 31; ++k) {
    // The last argument runs from 2 to 32 and so differs for each member; together with the member
    // number it makes every slot's image distinct, and a header read from the wrong slot would
    // show.
    h.push_back(test::member_header(k, 512, static_cast<std::int16_t>(k % 32 + 1)));
  }
  os.files["ix"] = test::file_of(h, 4096);
  ASSERT_EQ(open_file(e, 2, "ix", 0), kOk);
  // One read for the host and one for each of the 31 members.
  EXPECT_EQ(os.read_calls, 32);
  EXPECT_EQ(os.seek_calls, 0);  // slot after slot: 0, 64, ..., 1984
  for (int k = 0; k <= 31; ++k) {
    const FileControlBlock& b = e.file_blocks[2 + k];
    EXPECT_EQ(b.header.bytes, h[static_cast<std::size_t>(k)].bytes) << k;
    EXPECT_EQ(b.status, 'y') << k;
    EXPECT_EQ(b.file_number, 2 + k) << k;
    // Only the host's block holds the platform handle; a member has -1 and depends on its host for
    // access.
    if (k > 0) {
      EXPECT_EQ(b.handle, -1) << k;
    }
  }
  // The file fills blocks 2 to 33, so 34 is the first one that must stay untouched.
  EXPECT_EQ(e.file_blocks[34].status, 'n');
  EXPECT_EQ(e.open_handle_count, 1);
}

TEST_F(FileOpenTest, MembersPastTheTableFailWith22AndHoldNothing) {
  // Opened at 36, the fifth member would need block 41, beyond the last block, 39.
  os.files["ix"] = test::file_of({test::index_header(5)});
  EXPECT_EQ(open_file(e, 36, "ix", 0), FILE_NUMBER_RANGE_ERR);
  expect_all_closed();
}

struct ModeCase {
  const char* name;
  FileHeader header;
  // The mode passed to open_file, the mode expected in the block afterwards, and whether the
  // header in the file had to be rewritten for it.
  std::uint16_t given;
  std::uint16_t in_memory;
  bool written;
};
void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class OpenModeTest : public FileOpenTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(OpenModeTest, StoresTheModeAndWritesOnlyAChange) {
  const ModeCase& c = GetParam();
  os.files["f"] = test::file_of({c.header});
  const Bytes before = os.files["f"];
  ASSERT_EQ(open_file(e, 0, "f", c.given), kOk);
  EXPECT_EQ(e.file_blocks[0].header.file_mode(), c.in_memory);
  if (c.written) {
    // The whole header is compared, not just the mode, so a write that disturbed another field
    // would fail here.
    FileHeader want = c.header;
    want.set_file_mode(c.in_memory);
    EXPECT_EQ(test::header_at(os.files["f"], 0).bytes, want.bytes);
  } else {
    EXPECT_EQ(os.files["f"], before);
    EXPECT_EQ(os.write_calls, 0);
  }
}

// Takes the header by value and returns the changed copy, so it can be used inside the table of
// cases.
FileHeader with_mode(FileHeader h, std::uint16_t mode) {
  h.set_file_mode(mode);
  return h;
}

// Mode 9 is 8 + 1: with bit 8 set, bit 1 is dropped and nothing is written, which leaves 8 in
// memory only. A variable-length file always gets bit 4, so a given 0 becomes 4 and is written
// only if the file does not store 4 already.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenModeTest,
    ::testing::Values(
        ModeCase{"ReadOnlyDropsBitOneAndWritesNothing", test::index_header(0), 9, 8, false},
        ModeCase{"PermanentOverStoredZero", test::fixed_header(), 2, 2, true},
        ModeCase{"VariableFileGetsBitFour", test::variable_header(), 0, 4, false},
        ModeCase{"VariableFileStoredZero", with_mode(test::variable_header(), 0), 0, 4, true},
        ModeCase{"ExactlyTheStoredMode", with_mode(test::fixed_header(), 2), 2, 2, false},
        ModeCase{"BitOneAloneIsKept", test::fixed_header(), 1, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileOpenTest, ReadOnlyIsSeenFromEveryMember) {
  os.files["ix"] =
      test::file_of({test::index_header(2), test::member_header(1), test::member_header(2)});
  os.files["d"] = test::file_of({test::fixed_header()});
  // The index takes blocks 0 to 2 and the data file block 3. Mode 9 sets read-only on the host,
  // and the check must give the same answer when asked through a member's block.
  ASSERT_EQ(open_file(e, 0, "ix", 9), kOk);
  ASSERT_EQ(open_file(e, 3, "d", 0), kOk);
  for (int i = 0; i <= 2; ++i) {
    // Cleared in each round so that a code left by the previous call cannot pass for this one.
    e.errors.engine_error = 0;
    EXPECT_EQ(check_read_only(e, e.file_blocks[i]), READ_ONLY_ERR) << i;
    EXPECT_EQ(e.errors.engine_error, READ_ONLY_ERR);
  }
  e.errors.engine_error = 0;
  EXPECT_EQ(check_read_only(e, e.file_blocks[3]), kOk);
  EXPECT_EQ(e.errors.engine_error, 0);
}

// Calls read_headers directly, without open_file's range check in front, to show what it does
// itself when the members do not fit.
TEST_F(FileOpenTest, ReadHeadersReadsMembersOnlyWhereTheyFit) {
  os.files["ix"] =
      test::file_of({test::index_header(2), test::member_header(1), test::member_header(2)});
  // 37 + 2 = 39, the last block, so both members just fit and three headers are read.
  FileControlBlock& b = e.file_blocks[37];
  ASSERT_TRUE(store_file_name(b, "ix"));
  // The name has to be stored first: open_handle is given only the block and the mode.
  b.handle = open_handle(e, b, kModePermanent);
  ASSERT_EQ(read_headers(e, b), kOk);
  EXPECT_EQ(e.file_blocks[39].header.member_number(), 2);
  EXPECT_EQ(os.read_calls, 3);

  FileControlBlock& late = e.file_blocks[38];  // its members would run past the table
  ASSERT_TRUE(store_file_name(late, "ix"));
  late.handle = open_handle(e, late, kModePermanent);
  // Emptied so that a member header wrongly read into block 39 would show up as a member number
  // other than 0.
  e.file_blocks[39].header = FileHeader{};
  ASSERT_EQ(read_headers(e, late), kOk);
  // One more read, for the host alone. read_headers still reports success; refusing the file is
  // left to open_file, which returns the range error.
  EXPECT_EQ(os.read_calls, 4);
  EXPECT_EQ(e.file_blocks[39].header.member_number(), 0);
}

// Starts with an index of two members open at 0 to 2. The reserved fields hold odd values so that
// a header rebuilt from known fields, rather than carried over whole, would be noticed.
class OpenIndexTest : public FileOpenTest {
 protected:
  void SetUp() override {
    // The base fixture starts the engine, which must happen before any file can be opened.
    FileOpenTest::SetUp();
    h = {test::index_header(2), test::member_header(1), test::member_header(2)};
    h[0].set_reserved_12(0xDEADBEEF);
    h[0].set_reserved_19(0x5A);
    h[0].set_reserved_44(0x01020304);
    h[0].set_reserved_48(0x1234);
    h[2].set_reserved_12(0xCAFEF00D);
    os.files["ix"] = test::file_of(h, 1024);
    ASSERT_EQ(open_file(e, 0, "ix", 0), kOk);
  }
  // The headers as first stored, kept as the reference for what the file must hold after a close.
  Headers h;
};

TEST_F(OpenIndexTest, MarkUpdatedWritesOnceUntilTheNextClose) {
  // Marked through member 2, yet the flag appears in the host's slot: the update state belongs to
  // the whole file.
  ASSERT_EQ(mark_updated(e, e.file_blocks[2]), kOk);
  EXPECT_EQ(test::header_at(os.files["ix"], 0).update_flag(), kUpdateFlagInProgress);
  EXPECT_EQ(os.write_calls, 3);  // host and both members
  ASSERT_EQ(mark_updated(e, e.file_blocks[0]), kOk);
  ASSERT_EQ(mark_updated(e, e.file_blocks[1]), kOk);
  // The flag is already set, so marking again through any block of the file costs no write.
  EXPECT_EQ(os.write_calls, 3);

  ASSERT_EQ(close_least_recent(e), 1);  // a virtual close counts as a close
  EXPECT_EQ(test::header_at(os.files["ix"], 0).update_flag(), kUpdateFlagClean);
  // Access through a member brings the virtually closed file back; the flag on disk is clean by
  // then, so the next mark has to write it again.
  ASSERT_NE(access_file(e, 1).block, nullptr);
  ASSERT_EQ(mark_updated(e, e.file_blocks[1]), kOk);
  EXPECT_EQ(test::header_at(os.files["ix"], 0).update_flag(), kUpdateFlagInProgress);
}

TEST_F(OpenIndexTest, CloseWritesTheFlagClearedAndCarriesReservedBytes) {
  ASSERT_EQ(mark_updated(e, e.file_blocks[0]), kOk);
  ASSERT_EQ(close_file(e, 0), kOk);
  for (int k = 0; k <= 2; ++k) {
    // The flag goes from clean to in progress and back, so each slot must equal its original image
    // byte for byte, reserved fields included.
    EXPECT_EQ(test::header_at(os.files["ix"], k).bytes, h[static_cast<std::size_t>(k)].bytes) << k;
    EXPECT_EQ(e.file_blocks[k].status, 'n');
  }
  EXPECT_EQ(os.open_handles(), 0);
  EXPECT_EQ(e.open_handle_count, 0);
}

TEST_F(OpenIndexTest, CleanCloseWritesNothing) {
  ASSERT_EQ(close_file(e, 0), kOk);
  // The flag was never set, so there is nothing to clear and the headers are not rewritten.
  EXPECT_EQ(os.write_calls, 0);
  EXPECT_EQ(os.open_handles(), 0);
}

TEST_F(OpenIndexTest, CloseRefusals) {
  EXPECT_EQ(close_file(e, 1), MEMBER_ERR);  // a member is closed with its host only
  EXPECT_EQ(e.errors.engine_error, MEMBER_ERR);
  // The refusal leaves the member open; its block is freed when the host is closed.
  EXPECT_EQ(e.file_blocks[1].status, 'y');
  EXPECT_EQ(close_file(e, -1), FILE_NUMBER_RANGE_ERR);
  EXPECT_EQ(close_file(e, 40), FILE_NUMBER_RANGE_ERR);
  ASSERT_EQ(close_file(e, 0), kOk);
  // The first close set the block to 'n', and a block that holds no file cannot be closed again.
  EXPECT_EQ(close_file(e, 0), BLOCK_STATE_ERR);
  EXPECT_EQ(e.errors.engine_error, BLOCK_STATE_ERR);
}

TEST_F(OpenIndexTest, CloseOfAVirtuallyClosedFileWritesAndReleasesNothing) {
  ASSERT_EQ(mark_updated(e, e.file_blocks[0]), kOk);
  ASSERT_EQ(close_least_recent(e), 1);
  // The virtual close has already written the headers and released the handle. Counting from here
  // shows that the real close only frees the three blocks.
  const int writes = os.write_calls;
  const int closes = os.close_calls;
  ASSERT_EQ(close_file(e, 0), kOk);
  EXPECT_EQ(os.write_calls, writes);
  EXPECT_EQ(os.close_calls, closes);
  for (int k = 0; k <= 2; ++k) EXPECT_EQ(e.file_blocks[k].status, 'n');
}

TEST_F(OpenIndexTest, AFailedHeaderWriteAtCloseKeepsTheHandle) {
  // Without the mark the close would have no headers to write, and the planned failure would never
  // be reached.
  ASSERT_EQ(mark_updated(e, e.file_blocks[0]), kOk);
  os.fail_write_at = os.write_calls + 2;  // member 1's slot
  EXPECT_EQ(close_file(e, 0), WRITE_FAILED_ERR);
  EXPECT_EQ(e.errors.engine_error, WRITE_FAILED_ERR);
  EXPECT_EQ(e.file_blocks[0].status, 'n');
  EXPECT_EQ(os.open_handles(), 1);
}

TEST_F(OpenIndexTest, ARefusedOsCloseIs24) {
  // Counted from the calls made so far, so the very next platform close is the one refused. The
  // engine's count of open handles goes down all the same.
  os.fail_close_at = os.close_calls + 1;
  EXPECT_EQ(close_file(e, 0), CLOSE_FAILED_ERR);
  EXPECT_EQ(e.errors.engine_error, CLOSE_FAILED_ERR);
  EXPECT_EQ(e.open_handle_count, 0);
}

TEST_F(OpenIndexTest, AFailedModeWriteReleasesTheHandle) {
  // Frees block 0 and leaves the file on disk, so that the next open can ask for another mode.
  ASSERT_EQ(close_file(e, 0), kOk);
  os.fail_write_at = os.write_calls + 1;
  // Mode 2 differs from the stored mode, so the open must write the header. That write fails after
  // the handle was obtained, and both block and handle have to be released.
  EXPECT_EQ(open_file(e, 0, "ix", 2), WRITE_FAILED_ERR);
  expect_all_closed();
}

}  // namespace
}  // namespace qv
