// Start-up limits of the file table and the node pool, the 65535-byte block rule and the
// zero-filled allocator.
#include <gtest/gtest.h>

#include <cstring>

#include "btree/node_pool.h"
#include "files/engine.h"
#include "tools/fixtures/fake_platform.h"

namespace qv {
namespace {

// One start request, with its numbers in the order start_engine_and_pool takes them, and the
// status it must give. `want` also picks the branch of checks: kOk looks at the built tables, any
// other value at what must be absent.
struct StartCase {
  std::int16_t buffers, files, sectors;
  Status want;
};

class StartEngineTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartEngineTest, RefusesOrAccepts) {
  test::FakePlatform os;
  Engine e(os);
  NodePool pool(e);
  const StartCase c = GetParam();
  EXPECT_EQ(start_engine_and_pool(pool, c.buffers, c.files, c.sectors), c.want);
  EXPECT_EQ(e.errors.engine_error, c.want);
  // The current header version is 97 even after a refused start.
  EXPECT_EQ(e.header_version_current, 97);
  if (c.want == kOk) {
    ASSERT_NE(e.file_blocks, nullptr);
    EXPECT_EQ(pool.buffer_count, c.buffers);
    EXPECT_EQ(e.node_cache, &pool);
    EXPECT_EQ(e.file_count, c.files);
    for (int i = 0; i < c.files; ++i) EXPECT_EQ(e.file_blocks[i].status, 'n');
    for (int i = 0; i < c.buffers; ++i) {
      // -1 means no file, because 0 is a valid file number.
      EXPECT_EQ(pool.buffers[i].node_file, -1);
      EXPECT_EQ(pool.buffers[i].dirty, 'n');
      EXPECT_EQ(pool.buffers[i].body, pool.buffers[i].image + 14);
    }
  } else {
    // Whichever of the two starts refused, neither table may remain.
    EXPECT_EQ(e.file_blocks, nullptr);
    EXPECT_EQ(pool.buffers, nullptr);
    EXPECT_EQ(e.node_cache, nullptr);
  }
}

// With 4 sectors an image takes 4 * 128 + 38 = 550 bytes, so 119 buffers need 65450 bytes and fit
// one block, while 120 need 66000 and pass the limit of 65535.
INSTANTIATE_TEST_SUITE_P(
    Limits, StartEngineTest,
    ::testing::Values(StartCase{2, 5, 2, BAD_START_VALUES_ERR},
                      StartCase{3, 5, 0, BAD_START_VALUES_ERR},
                      StartCase{3, -1, 2, BAD_START_VALUES_ERR},
                      StartCase{3, 0, 2, kOk},  // a file count of 0 is a block of 1 byte
                      StartCase{119, 40, 4, kOk},
                      StartCase{120, 40, 4, NO_ENGINE_MEMORY_ERR},
                      // 512 sectors would wrap a 16-bit image size to 36 bytes
                      StartCase{3, 5, 512, NO_ENGINE_MEMORY_ERR},
                      StartCase{3, 5, 513, NO_ENGINE_MEMORY_ERR}));

TEST(StartEngine, SecondStartFailsWith125AndChangesNothing) {
  test::FakePlatform os;
  Engine e(os);
  NodePool pool(e);
  ASSERT_EQ(start_engine_and_pool(pool, 6, 3, 2), kOk);
  FileControlBlock* blocks = e.file_blocks;
  NodeBuffer* buffers = pool.buffers;
  // Spoiled on purpose: a refused second start still sets the version back to 97, and leaves the
  // tables and counts as they were.
  e.header_version_current = 5;
  EXPECT_EQ(start_engine(e, 9, 4), ALREADY_STARTED_ERR);
  EXPECT_EQ(start_node_pool(pool, 8), ALREADY_STARTED_ERR);
  EXPECT_EQ(e.header_version_current, 97);
  EXPECT_EQ(e.file_blocks, blocks);
  EXPECT_EQ(pool.buffers, buffers);
  EXPECT_EQ(pool.buffer_count, 6);
  EXPECT_EQ(e.file_count, 3);
}

TEST(StartEngine, ImagesAreSpacedWithTheirSpareArea) {
  test::FakePlatform os;
  Engine e(os);
  NodePool pool(e);
  ASSERT_EQ(start_engine_and_pool(pool, 4, 1, 1), kOk);
  EXPECT_EQ(pool.buffers[1].image - pool.buffers[0].image, 128 + 38);
}

TEST(StartEngine, FailedImageAllocationReleasesTheOthers) {
  test::FakePlatform os;
  os.fail_alloc_at = 3;  // file blocks, node buffers, then the images
  Engine e(os);
  NodePool pool(e);
  EXPECT_EQ(start_engine_and_pool(pool, 4, 2, 1), NO_ENGINE_MEMORY_ERR);
  // The first two allocations had succeeded, so a failure in the third must take back their
  // pointers too.
  EXPECT_EQ(e.file_blocks, nullptr);
  EXPECT_EQ(pool.buffers, nullptr);
  EXPECT_EQ(pool.image_area, nullptr);
}

TEST(ZeroedAlloc, EdgeCases) {
  test::FakePlatform os;
  Engine e(os);
  void* one = zeroed_alloc(e, 0, 141);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(one)[0], 0);
  // 256 * 256 is 65536, which a 16-bit product would wrap to 0, and a request of 0 bytes succeeds,
  // as shown above.
  EXPECT_EQ(zeroed_alloc(e, 256, 256), nullptr);
  auto* block = static_cast<unsigned char*>(zeroed_alloc(e, 255, 257));  // 65535 bytes
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[65534], 0);
  release_block(e, block);
  release_block(e, nullptr);
  release_block(e, one);
}

TEST(FatalError, PrintsAndExitsWithZero) {
  test::FakePlatform os;
  Engine e(os);
  // ProgramExit stands for the end of the process, so a plain return from fatal_error is the
  // failure here.
  try {
    fatal_error(e, 228);
    FAIL() << "fatal_error returned";
  } catch (const test::ProgramExit& x) {
    // The exit status does not reveal the error; only the console text does.
    EXPECT_EQ(x.status, 0);
  }
  EXPECT_EQ(os.console, "\nq-vault fatal error #228.");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The verdict keeps the failure note of its own code, with the platform's reason as it was right
// after the failed call; a note of another code, or a success, leaves no note.
TEST(FailureNoteTest, TheVerdictKeepsOnlyANoteOfItsOwnCode) {
  struct Case {
    const char* what;
    Status noted;
    bool own;
    Status verdict;
    Status kept;  // the note's code after the verdict; kOk: none
    int reason;
  };
  constexpr Case kCases[] = {
      {"the same code", OPEN_FAILED_ERR, false, OPEN_FAILED_ERR, OPEN_FAILED_ERR, 13},
      {"the program's own refusal", OPEN_FAILED_ERR, true, OPEN_FAILED_ERR, OPEN_FAILED_ERR, 0},
      {"another code", OPEN_FAILED_ERR, false, WRITE_FAILED_ERR, kOk, 0},
      {"a success", OPEN_FAILED_ERR, false, kOk, kOk, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    test::FakePlatform os;
    Engine e(os);
    os.os_error = 13;
    EXPECT_EQ(note_failure(e, c.noted, Operation::kOpen, Subject::kParameterFile, "P.DAT", c.own),
              c.noted);
    os.os_error = 2;  // a later call's reason is not the note's
    EXPECT_EQ(set_rebuild_error(e, c.verdict, 4), c.verdict);
    EXPECT_EQ(e.errors.rebuild_error, c.verdict);
    EXPECT_EQ(e.errors.rebuild_error_file, 4);
    EXPECT_EQ(e.failure.code, c.kept);
    EXPECT_EQ(e.failure.os_error, c.reason);
    EXPECT_STREQ(e.failure.name, c.kept != kOk ? "P.DAT" : "");
  }
}

// A note on an engine file names its host, found by the member number; a refused header's member
// number that leads out of the table leaves the block its own host (nothing outside is read).
TEST(FailureNoteTest, ANoteNamesTheHostWithinTheTable) {
  struct Case {
    const char* what;
    std::int16_t block, member_number;
    const char* name;
    std::int16_t file;
  };
  constexpr Case kCases[] = {
      {"a host", 1, 0, "H.IDX", 1},
      {"a member", 2, 1, "H.IDX", 1},
      {"a member number past the table's start", 1, 5, "M.IDX", 1},
      {"a negative member number", 2, -3, "N.IDX", 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    test::FakePlatform os;
    Engine e(os);
    ASSERT_EQ(start_engine(e, 4, 2), kOk);
    std::strcpy(e.file_blocks[1].file_name, "H.IDX");
    std::strcpy(e.file_blocks[c.block].file_name, c.block == 1 ? "H.IDX" : "N.IDX");
    if (c.member_number == 5) std::strcpy(e.file_blocks[1].file_name, "M.IDX");
    e.file_blocks[c.block].header.set_member_number(c.member_number);
    (void)note_failure(e, MEMBER_ERR, Operation::kOpen, e.file_blocks[c.block], true);
    EXPECT_STREQ(e.failure.name, c.name);
    EXPECT_EQ(e.failure.file, c.file);
    stop_engine(e);
  }
}

// A fatal stop ends the program with the status of a failed run: 0 unless asked for another.
TEST(FailureNoteTest, AFatalStopExitsWithTheFailedStatus) {
  for (const int status : {0, 1}) {
    test::FakePlatform os;
    Engine e(os);
    e.failed_exit_status = status;
    try {
      fatal_error(e, kFatalTooDeep);
      ADD_FAILURE() << "fatal_error returned";
    } catch (const test::ProgramExit& x) {
      EXPECT_EQ(x.status, status);
    }
    EXPECT_EQ(os.console, "\nq-vault fatal error #240.");
  }
}

}  // namespace
}  // namespace qv
