// Positioned I/O with the cached position, the budget of 35 handles with its virtual close,
// use stamps and their renormalisation, and the file-number resolver.
#include "files/transfer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "files/file_open.h"
#include "tests/files/file_fixture.h"

namespace qv {
namespace {

using test::Bytes;

// Forty file blocks, numbered 0 to 39, leave room to open more files than the budget of 35
// handles. Tests fill blocks through raw_open or open_file, or set stamps and status directly to
// reach a state that would otherwise take many calls.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(start_engine(e, 40, 4), kOk); }

  // Block n holds the file `name` of `content`, its handle opened as the rescan steps do.
  FileControlBlock& raw_open(int n, const std::string& name, Bytes content,
                             std::uint16_t mode = 0) {
    // The name goes into the block before open_handle runs, since that is where it takes the name
    // from. The header bytes are not read from the file, so tests set the header fields they need;
    // status and file number are filled in by hand as well.
    os.files[name] = std::move(content);
    FileControlBlock& b = e.file_blocks[n];
    EXPECT_TRUE(store_file_name(b, name.c_str()));
    b.handle = open_handle(e, b, mode);
    EXPECT_GE(b.handle, 0);
    b.status = 'y';
    b.file_number = static_cast<std::int16_t>(n);
    return b;
  }

  test::FakePlatform os;
  Engine e{os};
};

// A transfer seeks only when the requested position differs from current_position, which it moves
// on by the bytes transferred. Two reads end at 20, so the read at 50 seeks; it ends at 60, and
// the write at 60 needs no seek because both directions share the one cached position.
TEST_F(TransferTest, SequentialTransfersIssueNoSeek) {
  Bytes content(100);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i);
  FileControlBlock& b = raw_open(0, "data", content);
  std::uint8_t buf[10] = {};

  ASSERT_EQ(transfer(e, Direction::kRead, b, 0, buf, 10), kOk);  // the open left the handle at 0
  EXPECT_EQ(os.seek_calls, 0);
  ASSERT_EQ(transfer(e, Direction::kRead, b, 10, buf, 10), kOk);
  EXPECT_EQ(os.seek_calls, 0);
  EXPECT_EQ(buf[0], 10);
  ASSERT_EQ(transfer(e, Direction::kRead, b, 50, buf, 10), kOk);
  EXPECT_EQ(os.seek_calls, 1);
  EXPECT_EQ(buf[0], 50);
  ASSERT_EQ(transfer(e, Direction::kWrite, b, 60, buf, 4), kOk);
  EXPECT_EQ(os.seek_calls, 1);
  EXPECT_EQ(b.current_position, 64u);
  EXPECT_EQ(os.files["data"][60], 50);
}

TEST_F(TransferTest, ShortReadFailsAndInvalidatesThePosition) {
  FileControlBlock& b = raw_open(0, "data", Bytes(60, 7));
  std::uint8_t buf[100] = {};
  e.errors.engine_error = 0;
  EXPECT_EQ(transfer(e, Direction::kRead, b, 0, buf, 100), READ_FAILED_ERR);
  EXPECT_EQ(e.errors.engine_error, READ_FAILED_ERR);
  EXPECT_EQ(b.current_position, kInvalidPosition);
  // Where the failed read would have ended is no longer trusted: the next transfer seeks.
  const int seeks = os.seek_calls;
  // The handle really stands at 60. Had the block kept 100 as its position, this write would have
  // gone out without a seek and made the file 61 bytes long instead of 101.
  EXPECT_EQ(transfer(e, Direction::kWrite, b, 100, buf, 1), kOk);
  EXPECT_EQ(os.seek_calls, seeks + 1);
  EXPECT_EQ(os.files["data"].size(), 101u);
}

TEST_F(TransferTest, ShortWriteFailsAndInvalidatesThePosition) {
  FileControlBlock& b = raw_open(0, "data", Bytes(10, 0));
  os.partial_write_at = os.write_calls + 1;
  os.partial_write_bytes = 3;
  std::uint8_t buf[8] = {};
  EXPECT_EQ(transfer(e, Direction::kWrite, b, 0, buf, 8), WRITE_FAILED_ERR);
  EXPECT_EQ(e.errors.engine_error, WRITE_FAILED_ERR);
  EXPECT_EQ(b.current_position, kInvalidPosition);
}

TEST_F(TransferTest, CountZeroMovesRecordLength) {
  Bytes content(20);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i + 1);
  FileControlBlock& b = raw_open(0, "data", content);
  // A count of 0 stands for the header's record length. Seven bytes from offset 2 hold the values
  // 3 to 9, and the position ends at 2 + 7 = 9.
  b.header.set_record_length(7);
  std::uint8_t buf[10] = {};
  ASSERT_EQ(transfer(e, Direction::kRead, b, 2, buf, 0), kOk);
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(buf[6], 9);
  EXPECT_EQ(buf[7], 0);  // nothing past the record length
  EXPECT_EQ(b.current_position, 9u);
}

TEST_F(TransferTest, SuccessLeavesEngineErrorAsItWas) {
  FileControlBlock& b = raw_open(0, "data", Bytes(10, 0));
  // transfer sets engine_error on failure but does not clear it on success, so the return value,
  // not this field, tells how a call went.
  e.errors.engine_error = 99;
  std::uint8_t buf[4] = {};
  ASSERT_EQ(transfer(e, Direction::kRead, b, 0, buf, 4), kOk);
  EXPECT_EQ(e.errors.engine_error, 99);
}

TEST_F(TransferTest, SeekRefusalsFailWith35AndMoveNothing) {
  FileControlBlock& b = raw_open(0, "data", Bytes(10, 0));
  std::uint8_t buf[4] = {};
  // 0x80000000 is one above 0x7FFFFFFF, the largest signed 32-bit offset. The seek refuses it and
  // no read follows.
  EXPECT_EQ(transfer(e, Direction::kRead, b, 0x80000000u, buf, 4), SEEK_FAILED_ERR);
  EXPECT_EQ(e.errors.engine_error, SEEK_FAILED_ERR);
  EXPECT_EQ(b.current_position, kInvalidPosition);
  // The invalid marker is itself a position; a transfer there must not take it for the cached
  // position and run wherever the handle stands.
  const int seeks = os.seek_calls;
  EXPECT_EQ(transfer(e, Direction::kWrite, b, kInvalidPosition, buf, 4), SEEK_FAILED_ERR);
  EXPECT_EQ(os.seek_calls, seeks + 1);
  EXPECT_EQ(os.read_calls, 0);
  EXPECT_EQ(os.write_calls, 0);
}

// The field holds 31 characters and the terminating null. A longer name is refused before the
// field is touched, so the block keeps its former name.
TEST(StoreFileName, TakesAtMost31Characters) {
  FileControlBlock b{};
  const std::string fits(31, 'a');
  ASSERT_TRUE(store_file_name(b, fits.c_str()));
  EXPECT_EQ(std::string(b.file_name), fits);
  const std::string too_long(32, 'b');
  EXPECT_FALSE(store_file_name(b, too_long.c_str()));
  EXPECT_EQ(std::string(b.file_name), fits);  // unchanged
  ASSERT_TRUE(store_file_name(b, "x"));
  EXPECT_EQ(b.file_name[1], '\0');
  EXPECT_EQ(b.file_name[30], '\0');  // the field is zero-filled behind the name
}

TEST_F(TransferTest, UnterminatedNameNeverReachesTheSystem) {
  FileControlBlock& b = e.file_blocks[0];
  std::memset(b.file_name, 'a', sizeof b.file_name);
  // A file by that very name exists, so the refusal is due to the missing null and not to a
  // missing file.
  os.files[std::string(32, 'a')] = Bytes(4, 0);
  EXPECT_LT(open_handle(e, b, 0), 0);
  EXPECT_LT(create_handle(e, b), 0);
  EXPECT_EQ(os.open_calls, 0);
  EXPECT_EQ(e.open_handle_count, 0);
}

// The budget, through open_file of data files named f0, f1, ...
class BudgetTest : public TransferTest {
 protected:
  static std::string name(int i) { return "f" + std::to_string(i); }
  void open(int i, std::uint16_t mode = 0) {
    os.files[name(i)] = test::file_of({test::fixed_header()});
    ASSERT_EQ(open_file(e, static_cast<std::int16_t>(i), name(i).c_str(), mode), kOk) << i;
  }
  int virtually_closed() const {
    int count = 0;
    for (int i = 0; i < e.file_count; ++i) count += e.file_blocks[i].status == 'v' ? 1 : 0;
    return count;
  }
};

TEST_F(BudgetTest, The36thOpenClosesTheLeastRecentlyUsedFile) {
  for (int i = 0; i < 35; ++i) open(i);
  ASSERT_EQ(e.open_handle_count, 35);
  ASSERT_EQ(virtually_closed(), 0);
  // Without this access file 0 would hold the oldest stamp and be closed. Its fresh stamp leaves
  // file 1 as the oldest.
  ASSERT_NE(access_file(e, 0).block, nullptr);  // file 0 is now the most recent
  open(35);
  EXPECT_EQ(e.file_blocks[1].status, 'v');
  EXPECT_EQ(e.file_blocks[1].use_stamp, 0);
  EXPECT_EQ(virtually_closed(), 1);
  EXPECT_EQ(e.open_handle_count, 35);
  EXPECT_EQ(os.open_handles(), 35);
}

TEST_F(BudgetTest, With34HeldNoFileIsClosed) {
  for (int i = 0; i < 35; ++i) open(i);
  EXPECT_EQ(virtually_closed(), 0);
  EXPECT_EQ(e.open_handle_count, 35);
}

TEST_F(BudgetTest, EqualStampsChooseTheLaterBlock) {
  for (int i = 0; i < 4; ++i) open(i);
  e.file_blocks[1].use_stamp = 1;
  e.file_blocks[2].use_stamp = 1;
  // Blocks 1 and 2 tie for the oldest stamp, and the higher number is taken. The return value is 1
  // when a file was closed and 0 when there was no candidate.
  EXPECT_EQ(close_least_recent(e), 1);
  EXPECT_EQ(e.file_blocks[2].status, 'v');
  EXPECT_EQ(e.file_blocks[1].status, 'y');
}

TEST_F(BudgetTest, PermanentFilesAreNeverStampedCountedOrChosen) {
  open(0, kModePermanent);
  EXPECT_EQ(e.open_handle_count, 0);
  EXPECT_EQ(e.file_blocks[0].use_stamp, 0);
  const std::uint16_t counter = e.file_use_counter;
  ASSERT_NE(access_file(e, 0).block, nullptr);
  EXPECT_EQ(e.file_blocks[0].use_stamp, 0);
  EXPECT_EQ(e.file_use_counter, counter);
  EXPECT_EQ(close_least_recent(e), 0);  // the only open file is permanent

  // Files 1 to 35 fill the budget beside the permanent file, and opening 36 closes file 1. The
  // platform then has 36 handles open against 35 counted.
  for (int i = 1; i <= 35; ++i) open(i);
  open(36);
  EXPECT_EQ(e.file_blocks[0].status, 'y');
  EXPECT_EQ(e.file_blocks[1].status, 'v');
  EXPECT_EQ(e.open_handle_count, 35);
  EXPECT_EQ(os.open_handles(), 36);
}

TEST_F(BudgetTest, AFailedOpenClosesOneFileAndRetriesOnce) {
  open(0);
  open(1);
  const int opens = os.open_calls;
  // The first failure closes file 0 to free a handle, the second ends the call. That close is not
  // taken back, so file 0 stays 'v' until its next access.
  EXPECT_EQ(open_file(e, 2, "missing", 0), OPEN_FAILED_ERR);
  EXPECT_EQ(os.open_calls, opens + 2);
  EXPECT_EQ(e.file_blocks[0].status, 'v');
  EXPECT_EQ(e.file_blocks[1].status, 'y');
  EXPECT_EQ(e.file_blocks[2].status, 'n');
  EXPECT_EQ(e.open_handle_count, 1);
  EXPECT_EQ(os.open_handles(), 1);
}

TEST_F(BudgetTest, AFailedOpenWithoutCandidateIsNotRetried) {
  open(0, kModePermanent);
  const int opens = os.open_calls;
  EXPECT_EQ(open_file(e, 1, "missing", 0), OPEN_FAILED_ERR);
  EXPECT_EQ(os.open_calls, opens + 1);
}

TEST_F(BudgetTest, TheVirtualCloseWritesTheHeadersWithTheFlagCleared) {
  open(0);
  open(1);
  // mark_updated puts the in-progress flag on disk. The virtual close has to write it back as
  // clean, or the file would look half updated while no handle is open on it.
  ASSERT_EQ(mark_updated(e, e.file_blocks[0]), kOk);
  ASSERT_EQ(test::header_at(os.files["f0"], 0).update_flag(), kUpdateFlagInProgress);
  e.errors.engine_error = 77;
  ASSERT_EQ(close_least_recent(e), 1);
  EXPECT_EQ(e.file_blocks[0].status, 'v');
  EXPECT_EQ(test::header_at(os.files["f0"], 0).update_flag(), kUpdateFlagClean);
  EXPECT_EQ(e.file_blocks[0].header.update_flag(), kUpdateFlagClean);
  EXPECT_EQ(e.errors.engine_error, 77);  // invisible to the operation that caused it
}

TEST_F(BudgetTest, AccessReopensAVirtuallyClosedFile) {
  open(0);
  open(1);
  ASSERT_EQ(close_least_recent(e), 1);
  ASSERT_EQ(e.file_blocks[0].status, 'v');
  const int reads = os.read_calls;
  FileControlBlock* b = access_file(e, 0).block;
  ASSERT_EQ(b, &e.file_blocks[0]);
  EXPECT_EQ(b->status, 'y');
  EXPECT_EQ(b->use_stamp, e.file_use_counter);
  EXPECT_EQ(os.read_calls, reads);  // the header image in memory is used as it was
  EXPECT_EQ(e.open_handle_count, 2);
  std::uint8_t buf[64];
  EXPECT_EQ(transfer(e, Direction::kRead, *b, 0, buf, 64), kOk);
}

TEST_F(BudgetTest, AFailedReopenLeavesTheFileVirtuallyClosed) {
  open(0);
  ASSERT_EQ(close_least_recent(e), 1);
  // Removing the file makes the re-open fail. The block stays 'v', which is what lets the later
  // access succeed once the file is back.
  os.files.erase("f0");
  const FileAccess refused = access_file(e, 0);
  EXPECT_EQ(refused.block, nullptr);
  EXPECT_EQ(refused.code, REOPEN_FAILED_ERR);
  EXPECT_EQ(e.errors.engine_error, REOPEN_FAILED_ERR);
  EXPECT_EQ(e.file_blocks[0].status, 'v');
  os.files["f0"] = test::file_of({test::fixed_header()});
  EXPECT_NE(access_file(e, 0).block, nullptr);  // a later access tries again
  EXPECT_EQ(e.file_blocks[0].status, 'y');
}

// An index file with two members at 0..2 and a data file at 3.
class MemberBudgetTest : public BudgetTest {
 protected:
  void SetUp() override {
    // This override replaces the base version, so it has to call it: the engine must be started
    // before open_file. The index file fills blocks 0 to 2, the host and one block for each
    // member, which puts the data file at 3.
    BudgetTest::SetUp();
    os.files["ix"] =
        test::file_of({test::index_header(2), test::member_header(1), test::member_header(2)});
    ASSERT_EQ(open_file(e, 0, "ix", 0), kOk);
    open(3);
  }
};

TEST_F(MemberBudgetTest, AMemberIsNeverChosenAlone) {
  // Block 1 has the lowest stamp, but the choice is made among hosts and data files: 20 is older
  // than 50, so block 3 is closed.
  e.file_blocks[0].use_stamp = 50;
  e.file_blocks[1].use_stamp = 1;  // the oldest stamp of all, but a member's
  e.file_blocks[3].use_stamp = 20;
  ASSERT_EQ(close_least_recent(e), 1);
  EXPECT_EQ(e.file_blocks[3].status, 'v');
  EXPECT_EQ(e.file_blocks[1].status, 'y');

  ASSERT_NE(access_file(e, 3).block, nullptr);
  // Closing the host takes its members along, since they do their I/O through its handle.
  e.file_blocks[0].use_stamp = 2;  // now the host is the oldest
  ASSERT_EQ(close_least_recent(e), 1);
  for (int i = 0; i <= 2; ++i) EXPECT_EQ(e.file_blocks[i].status, 'v') << i;
  EXPECT_EQ(e.file_blocks[3].status, 'y');
}

TEST_F(MemberBudgetTest, AccessThroughAMemberReopensHostAndMembers) {
  e.file_blocks[3].use_stamp = 60000;
  ASSERT_EQ(close_least_recent(e), 1);
  ASSERT_EQ(e.file_blocks[0].status, 'v');
  FileControlBlock* member = access_file(e, 2).block;
  ASSERT_EQ(member, &e.file_blocks[2]);
  for (int i = 0; i <= 2; ++i) EXPECT_EQ(e.file_blocks[i].status, 'y') << i;
  // The access stamps both the member asked for and its host. The host's stamp decides about
  // closing, so use through a member keeps the index file from looking idle.
  EXPECT_EQ(member->use_stamp, e.file_use_counter);
  EXPECT_EQ(e.file_blocks[0].use_stamp, member->use_stamp);
  // Members own no handle: theirs stays at -1. The platform's two handles are the host's and the
  // data file's.
  EXPECT_EQ(e.file_blocks[1].handle, -1);
  EXPECT_GE(e.file_blocks[0].handle, 0);
  EXPECT_EQ(os.open_handles(), 2);
  // Nodes and headers of the member go through the host's new handle.
  EXPECT_EQ(write_headers(e, *member), kOk);
}

TEST_F(MemberBudgetTest, AnUndefinedMemberStaysUndefinedAcrossAVirtualClose) {
  // Closing turns 'y' into 'v' and access turns 'v' into 'y'; 'm' takes part in neither. Otherwise
  // a re-open would bring up a member that was not defined.
  e.file_blocks[2].status = 'm';
  e.file_blocks[3].use_stamp = 60000;
  ASSERT_EQ(close_least_recent(e), 1);
  EXPECT_EQ(e.file_blocks[1].status, 'v');
  EXPECT_EQ(e.file_blocks[2].status, 'm');
  ASSERT_NE(access_file(e, 0).block, nullptr);
  EXPECT_EQ(e.file_blocks[1].status, 'y');
  EXPECT_EQ(e.file_blocks[2].status, 'm');
}

TEST_F(BudgetTest, ReopenHandleIsNeverItsOwnVictim) {
  open(0);
  open(1);
  ASSERT_EQ(access_file(e, 1).block, &e.file_blocks[1]);  // file 0 is the oldest
  FileControlBlock& a = e.file_blocks[0];
  const std::uint16_t stamp = a.use_stamp;
  // The file's own handle is closed first, so when the open fails another has to be given up. File
  // 0 has the oldest stamp and would be picked by the plain rule; file 1 is closed instead and the
  // second attempt succeeds. Unlike an access, the re-open leaves the stamp alone.
  os.fail_open_at = os.open_calls + 1;  // the re-open's first attempt fails
  EXPECT_EQ(reopen_handle(e, a), kOk);
  EXPECT_EQ(a.status, 'y');
  EXPECT_EQ(a.use_stamp, stamp);
  EXPECT_EQ(e.file_blocks[1].status, 'v');
  EXPECT_EQ(e.open_handle_count, 1);
  EXPECT_EQ(os.open_handles(), 1);
  std::uint8_t buf[64];
  EXPECT_EQ(a.current_position, 0u);
  EXPECT_EQ(transfer(e, Direction::kRead, a, 0, buf, 64), kOk);
}

TEST_F(BudgetTest, ReopenHandleFailsWith49) {
  open(0);
  // With no other file to close, one failed attempt is final. The old handle is already gone by
  // then, so the block is left without one and the count at 0.
  os.fail_open_at = os.open_calls + 1;
  EXPECT_EQ(reopen_handle(e, e.file_blocks[0]), REOPEN_AFTER_EXTEND_ERR);
  EXPECT_EQ(e.errors.engine_error, REOPEN_AFTER_EXTEND_ERR);
  EXPECT_LT(e.file_blocks[0].handle, 0);
  EXPECT_EQ(e.open_handle_count, 0);

  open(1);
  os.fail_close_at = os.close_calls + 1;
  EXPECT_EQ(reopen_handle(e, e.file_blocks[1]), REOPEN_AFTER_EXTEND_ERR);
}

TEST_F(TransferTest, TheCountFallsExactlyWhenItRose) {
  // Opened permanent while the header holds a budgeted mode, as the data file examination does.
  FileControlBlock& b = raw_open(0, "data", test::file_of({test::fixed_header()}), kModePermanent);
  EXPECT_EQ(e.open_handle_count, 0);
  // The first handle was not counted, so closing it must not lower the count; the new one raises
  // it to 1. What matters is how the handle was opened, not the mode the header holds at the
  // close.
  ASSERT_EQ(reopen_handle(e, b), kOk);  // re-opened under the header's mode 0
  EXPECT_EQ(e.open_handle_count, 1);
  EXPECT_EQ(close_handle(e, b), 0);
  EXPECT_EQ(e.open_handle_count, 0);
  EXPECT_EQ(close_handle(e, b), -1);  // a second close of the same handle
  EXPECT_EQ(e.open_handle_count, 0);
}

struct WrapCase {
  const char* name;
  std::vector<std::uint16_t> stamps;  // of blocks 0.. (all hosts or data files)
  int stamped;                        // the block given to next_use_stamp
  std::vector<std::uint16_t> after;   // stamps afterwards, the stamped block's included
};
void PrintTo(const WrapCase& c, std::ostream* out) { *out << c.name; }

class StampWrapTest : public TransferTest, public ::testing::WithParamInterface<WrapCase> {};

// At 0xFFFF the next increment would give 0, the value for unstamped, so the stamps are first
// shifted down until the lowest is 1. In Shift, 0x7FFF comes off 0x8000 and 0xFFFF, leaving 1 and
// 0x8000, and the new stamp is 0x8001. In StampOneRestamped the ranks are 1, 2 and 3; the block
// that held rank 1 then gets 4, so 1 falls vacant.
TEST_P(StampWrapTest, RenormalisesKeepingTheOrder) {
  const WrapCase& c = GetParam();
  for (std::size_t i = 0; i < c.stamps.size(); ++i) e.file_blocks[i].use_stamp = c.stamps[i];
  e.file_use_counter = 0xFFFF;
  const std::uint16_t given = next_use_stamp(e, e.file_blocks[c.stamped]);
  for (std::size_t i = 0; i < c.after.size(); ++i) {
    EXPECT_EQ(e.file_blocks[i].use_stamp, c.after[i]) << "block " << i;
  }
  EXPECT_EQ(given, c.after[static_cast<std::size_t>(c.stamped)]);
  EXPECT_EQ(e.file_use_counter, given);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StampWrapTest,
    ::testing::Values(
        WrapCase{"Shift", {0x8000, 0xFFFF, 0}, 2, {1, 0x8000, 0x8001}},
        WrapCase{"OnlyHighest", {0xFFFF, 0, 0}, 1, {1, 2, 0}},
        WrapCase{"NoStamps", {0, 0, 0}, 0, {2, 0, 0}},
        // A stamp of 1 leaves no room to shift; the stamps are renumbered by rank instead.
        WrapCase{"StampOneHeld", {1, 0x9000, 0xFFFF, 0}, 3, {1, 2, 3, 4}},
        WrapCase{"StampOneRestamped", {0x9000, 1, 0x4000}, 1, {3, 4, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// The shift comes from the lowest stamp among hosts and data files, 0x7000, and is 0x6FFF: 0xFFFF
// becomes 0x9000 and the new stamp 0x9001. Going by the member's 0x10 would shift by only 0xF and
// give 0xFFF1, almost at the wrap again.
TEST_F(TransferTest, MemberStampsDoNotSetTheShift) {
  e.file_blocks[0].use_stamp = 0x7000;  // host of member 1
  e.file_blocks[0].header.set_member_count(1);
  e.file_blocks[1].use_stamp = 0x7800;
  e.file_blocks[1].header.set_member_number(1);
  e.file_blocks[2].use_stamp = 0x10;  // a member's stamp below every host's
  e.file_blocks[2].header.set_member_number(2);
  e.file_blocks[3].use_stamp = 0xFFFF;
  e.file_use_counter = 0xFFFF;
  EXPECT_EQ(next_use_stamp(e, e.file_blocks[4]), 0x9001);
  EXPECT_EQ(e.file_blocks[0].use_stamp, 1);
  EXPECT_EQ(e.file_blocks[1].use_stamp, 0x801);  // members are lowered too
  EXPECT_EQ(e.file_blocks[3].use_stamp, 0x9000);
}

// Each refusal gives no block and its code, which engine_error holds too.
TEST_F(TransferTest, AccessFileRefusals) {
  struct Refusal {
    std::int16_t file;
    Status code;
  };
  // 40 is the first number past the last block, 39; block 3 is in range but was not opened.
  for (const Refusal c : {Refusal{-1, FILE_NUMBER_RANGE_ERR}, Refusal{40, FILE_NUMBER_RANGE_ERR},
                          Refusal{3, BLOCK_STATE_ERR}}) {
    SCOPED_TRACE(c.file);
    const FileAccess got = access_file(e, c.file);
    EXPECT_EQ(got.block, nullptr);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(e.errors.engine_error, c.code);
  }

  test::FakePlatform other;
  Engine unstarted(other);
  const FileAccess got = access_file(unstarted, 0);
  EXPECT_EQ(got.block, nullptr);
  EXPECT_EQ(got.code, NOT_STARTED_ERR);
  EXPECT_EQ(unstarted.errors.engine_error, NOT_STARTED_ERR);
}

TEST_F(TransferTest, AccessToAnUndefinedMemberIsFatal222) {
  // The caller does not get a code back for an undefined member: the engine stops with a fatal
  // error, so the call runs inside fatal_output, which hands back the message.
  e.file_blocks[5].status = 'm';
  EXPECT_EQ(test::fatal_output(os, [&] { (void)access_file(e, 5); }),
            "\nq-vault fatal error #222.");
}

}  // namespace
}  // namespace qv
