// The write-back cache must be invisible: every result a caller gets, and every byte of every
// file once the handles are closed, as the platform beneath gives them without the cache. It
// holds writes of the files it created and nothing else, writes held blocks sorted and merged,
// turns a failed write of held blocks into that file's failure, and meets a full disk at the
// write that needs the space.
#include "platform/write_back_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tools/fixtures/fake_platform.h"

namespace qv {
namespace {

using test::FakePlatform;
using Bytes = FakePlatform::Bytes;
constexpr std::size_t kBlock = WriteBackPlatform::kBlockSize;

std::size_t cache_for(std::size_t blocks) { return WriteBackPlatform::bytes_for_blocks(blocks); }

Bytes pattern(std::size_t count, std::uint32_t seed) {
  Bytes b(count);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// A fake that records every write that reaches it (position and length), and can reserve space.
class RecordingPlatform : public FakePlatform {
 public:
  using FakePlatform::FakePlatform;
  struct Write {
    std::string name;
    std::uint64_t position;
    std::size_t count;
    bool operator==(const Write&) const = default;
  };
  std::vector<Write> writes;
  bool can_reserve = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reserved;

  long write(int handle, const void* buffer, std::size_t count) override {
    writes.push_back({name_of(handle), position_of(handle), count});
    return FakePlatform::write(handle, buffer, count);
  }
  bool reserve(int, std::uint64_t position, std::uint64_t length) override {
    if (!can_reserve) return false;
    reserved.emplace_back(position, length);
    return true;
  }
  std::vector<Write> writes_to(const std::string& name) const {
    std::vector<Write> out;
    for (const Write& w : writes) {
      if (w.name == name) out.push_back(w);
    }
    return out;
  }
};

long write_at(Platform& os, int h, std::uint32_t position, const Bytes& bytes) {
  if (!os.seek(h, position)) return -2;
  return os.write(h, bytes.data(), bytes.size());
}

// Random operations on a few files through the cache and, in step, straight on a fake: the same
// answer every time, and the same files at the end. Small caches make it evict all the time.
struct Budget {
  const char* name;
  std::size_t blocks;
  std::size_t block_size = WriteBackPlatform::kBlockSize;
};
class WriteBackEquivalence : public ::testing::TestWithParam<Budget> {};

TEST_P(WriteBackEquivalence, RandomOperationsMatchThePlatformBeneath) {
  const std::map<std::string, Bytes> start = {{"OLD.DAT", pattern(5000, 7)},
                                              {"B.IDX", pattern(3000, 8)}};
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    FakePlatform plain(start);
    FakePlatform beneath(start);
    const Budget& budget = GetParam();
    WriteBackPlatform cached(beneath,
                             WriteBackPlatform::bytes_for_blocks(budget.blocks, budget.block_size),
                             budget.block_size);
    ASSERT_EQ(cached.block_size(), budget.block_size);
    std::mt19937 rng(seed);
    const std::vector<std::string> names = {"A.IDX", "B.IDX", "OLD.DAT"};
    struct Open {
      int plain, cached;
    };
    std::vector<Open> open;
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (int step = 0; step < 3000; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const unsigned op = rng() % 100;
      if (open.empty() || op < 4) {
        const std::string& name = names[pick(names.size())];
        const unsigned how = rng() % 3;
        int a, b;
        if (how == 0) {
          a = plain.create_truncate(name.c_str());
          b = cached.create_truncate(name.c_str());
        } else if (how == 1) {
          a = plain.open_existing(name.c_str());
          b = cached.open_existing(name.c_str());
        } else {
          a = plain.open_read_only(name.c_str());
          b = cached.open_read_only(name.c_str());
        }
        ASSERT_EQ(a < 0, b < 0);
        if (a >= 0) open.push_back({a, b});
        continue;
      }
      const std::size_t i = pick(open.size());
      const Open h = open[i];
      if (op < 8) {
        ASSERT_EQ(plain.close(h.plain), cached.close(h.cached));
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (op < 11) {
        // The re-open after an extension: the same file again, by its name.
        const std::string name = plain.name_of(h.plain);
        ASSERT_EQ(plain.close_to_reopen(h.plain), cached.close_to_reopen(h.cached));
        const int a = plain.open_existing(name.c_str());
        const int b = cached.open_existing(name.c_str());
        ASSERT_EQ(a < 0, b < 0);
        open[i] = {a, b};
        if (a < 0) open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (op < 50) {
        // Mostly whole blocks and nodes, sometimes any length anywhere, sometimes past the end.
        const std::uint32_t at = rng() % 2 == 0 ? static_cast<std::uint32_t>(pick(40) * kBlock)
                                                : static_cast<std::uint32_t>(pick(22000));
        const std::size_t n = rng() % 2 == 0 ? kBlock : 1 + pick(2000);
        const Bytes data = pattern(n, rng());
        ASSERT_EQ(write_at(plain, h.plain, at, data), write_at(cached, h.cached, at, data));
      } else if (op < 90) {
        const std::uint32_t at = static_cast<std::uint32_t>(pick(24000));
        const std::size_t n = 1 + pick(3000);
        Bytes a(n, 0xEE), b(n, 0xEE);
        ASSERT_TRUE(plain.seek(h.plain, at));
        ASSERT_TRUE(cached.seek(h.cached, at));
        const long ra = plain.read(h.plain, a.data(), n);
        ASSERT_EQ(ra, cached.read(h.cached, b.data(), n));
        ASSERT_EQ(a, b);
      } else if (op < 95) {
        ASSERT_EQ(plain.file_size(h.plain), cached.file_size(h.cached));
      } else {
        ASSERT_TRUE(cached.flush(h.cached));
      }
      ASSERT_LE(cached.blocks_in_use(), cached.block_limit());
    }
    for (const Open& h : open) ASSERT_EQ(plain.close(h.plain), cached.close(h.cached));
    EXPECT_EQ(plain.files, beneath.files);
    EXPECT_GT(cached.counters().held_writes, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Budgets, WriteBackEquivalence,
                         ::testing::Values(Budget{"Tiny", 4}, Budget{"Small", 16},
                                           // more blocks than one batch of make_room: blocks it
                                           // passed over are met again on its next call
                                           Budget{"Medium", 48}, Budget{"Roomy", 4096},
                                           // blocks of the node sizes of other parameter files
                                           Budget{"TinyOf1024Bytes", 4, 1024},
                                           Budget{"MediumOf2048Bytes", 48, 2048},
                                           Budget{"SmallOf1024Bytes", 16, 1024},
                                           Budget{"RoomyOf4096Bytes", 256, 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WriteBack, HoldsOnlyWhatItCreatedAndWritesItSortedAndMerged) {
  RecordingPlatform beneath({{"DATA.DAT", Bytes(4096, 1)}});
  beneath.can_reserve = true;
  WriteBackPlatform os(beneath, cache_for(256));
  const int index = os.create_truncate("NEW.IDX");
  const int data = os.open_existing("DATA.DAT");
  ASSERT_GE(index, 0);
  ASSERT_GE(data, 0);

  // A file the run found: its write reaches the file when it is made.
  ASSERT_EQ(write_at(os, data, 100, Bytes(8, 9)), 8);
  EXPECT_EQ(beneath.files["DATA.DAT"][100], 9);

  // A file the run created: nothing reaches it until it is flushed.
  for (std::uint32_t n : {5u, 3u, 4u, 9u, 1u, 0u}) {
    ASSERT_EQ(write_at(os, index, n * 512, Bytes(512, static_cast<std::uint8_t>(n + 1))), 512);
  }
  EXPECT_TRUE(beneath.writes_to("NEW.IDX").empty());
  EXPECT_TRUE(beneath.files["NEW.IDX"].empty());
  EXPECT_EQ(os.file_size(index), 10 * 512);
  Bytes back(512);
  ASSERT_TRUE(os.seek(index, 9 * 512));
  ASSERT_EQ(os.read(index, back.data(), 512), 512);
  EXPECT_EQ(back, Bytes(512, 10));

  ASSERT_TRUE(os.flush(index));
  using W = RecordingPlatform::Write;
  EXPECT_EQ(
      beneath.writes_to("NEW.IDX"),
      (std::vector<W>{{"NEW.IDX", 0, 1024}, {"NEW.IDX", 1536, 1536}, {"NEW.IDX", 4608, 512}}));
  // The gap between was never written: a hole, zeros, as without the cache.
  Bytes expected(10 * 512, 0);
  for (std::uint32_t n : {5u, 3u, 4u, 9u, 1u, 0u}) {
    std::fill_n(expected.begin() + n * 512, 512, static_cast<std::uint8_t>(n + 1));
  }
  EXPECT_EQ(beneath.files["NEW.IDX"], expected);
  EXPECT_FALSE(beneath.reserved.empty());

  // A second handle on the same file, opened later, sees the cache and is held too.
  const int again = os.open_existing("NEW.IDX");
  ASSERT_EQ(write_at(os, again, 2 * 512, Bytes(512, 0x33)), 512);
  ASSERT_TRUE(os.seek(index, 2 * 512));
  ASSERT_EQ(os.read(index, back.data(), 512), 512);
  EXPECT_EQ(back, Bytes(512, 0x33));
  EXPECT_EQ(beneath.files["NEW.IDX"][2 * 512], 0);
  ASSERT_TRUE(os.close(again));
  ASSERT_TRUE(os.close(index));
  EXPECT_EQ(beneath.files["NEW.IDX"][2 * 512], 0x33);
  ASSERT_TRUE(os.close(data));
}

// A file made new (create_new, as the engine makes its index files) is held like one made by
// create_truncate; its owner, the refusals of links and the files opened without following
// links are the base platform's, passed straight through.
TEST(WriteBack, NewFilesAreHeldAndOwnersAndLinksAreTheBases) {
  RecordingPlatform beneath({{"DATA.DAT", Bytes(1024, 1)}});
  beneath.can_reserve = true;
  beneath.links["LINK.IDX"] = "DATA.DAT";
  WriteBackPlatform os(beneath, cache_for(256));
  EXPECT_EQ(os.create_new("DATA.DAT"), -1);
  EXPECT_EQ(os.create_new("LINK.IDX"), -1);
  EXPECT_EQ(os.open_no_follow("LINK.IDX"), -1);
  EXPECT_TRUE(os.is_symbolic_link("LINK.IDX"));
  EXPECT_FALSE(os.is_symbolic_link("DATA.DAT"));

  const int index = os.create_new("NEW.IDX");
  ASSERT_GE(index, 0);
  const FileOwner owner{12345, 12346, 0664};
  EXPECT_TRUE(os.set_owner(index, owner));
  EXPECT_EQ(beneath.owner("NEW.IDX"), owner);
  FileOwner found;
  ASSERT_TRUE(os.owner_of("NEW.IDX", found));
  EXPECT_EQ(found, owner);
  ASSERT_EQ(write_at(os, index, 0, Bytes(512, 7)), 512);
  EXPECT_TRUE(beneath.writes_to("NEW.IDX").empty()) << "a new file's writes are held";

  const int data = os.open_no_follow("DATA.DAT");
  ASSERT_GE(data, 0);
  ASSERT_EQ(write_at(os, data, 10, Bytes(4, 9)), 4);
  EXPECT_EQ(beneath.files["DATA.DAT"][10], 9) << "a file the run found is written at once";
  ASSERT_TRUE(os.close(data));
  ASSERT_TRUE(os.close(index));
  EXPECT_EQ(beneath.files["NEW.IDX"], Bytes(512, 7));
  EXPECT_EQ(beneath.files["DATA.DAT"].size(), 1024u);
}

// The engine closes and re-opens a file after every extension ahead of need. Nothing held is
// written for that: the blocks wait across the re-open and go out sorted at the close, and a
// file left closed-to-reopen is written out as a close would have done when a file is removed,
// an open fails or the run ends.
TEST(WriteBack, AReopenKeepsWhatIsHeld) {
  RecordingPlatform beneath;
  beneath.can_reserve = true;
  WriteBackPlatform os(beneath, cache_for(256));
  int h = os.create_truncate("NEW.IDX");
  for (std::uint32_t n : {3u, 1u, 2u, 0u}) {
    ASSERT_EQ(write_at(os, h, n * 512, Bytes(512, static_cast<std::uint8_t>(n + 1))), 512);
  }
  const std::size_t reservations = beneath.reserved.size();
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(os.close_to_reopen(h));
    h = os.open_existing("NEW.IDX");
    ASSERT_GE(h, 0);
  }
  EXPECT_TRUE(beneath.writes_to("NEW.IDX").empty());
  EXPECT_EQ(beneath.reserved.size(), reservations);  // the space reserved ahead stays
  EXPECT_EQ(beneath.open_handles(), 1);              // the handle the engine holds
  Bytes back(512);
  ASSERT_TRUE(os.seek(h, 2 * 512));
  ASSERT_EQ(os.read(h, back.data(), 512), 512);
  EXPECT_EQ(back, Bytes(512, 3));
  ASSERT_EQ(write_at(os, h, 4 * 512, Bytes(512, 5)), 512);
  ASSERT_TRUE(os.flush(h));
  ASSERT_TRUE(os.close(h));
  using W = RecordingPlatform::Write;
  EXPECT_EQ(beneath.writes_to("NEW.IDX"), (std::vector<W>{{"NEW.IDX", 0, 5 * 512}}));

  // Left closed-to-reopen, the file is written out before anything is removed, and before an
  // open that failed is tried once more.
  struct Case {
    const char* name;
    std::function<void(WriteBackPlatform&, RecordingPlatform&)> after;
  };
  const Case cases[] = {
      {"remove", [](WriteBackPlatform& c, RecordingPlatform&) { c.remove("OTHER.IDX"); }},
      {"failed open",
       [](WriteBackPlatform& c, RecordingPlatform& b) {
         b.fail_open_at = b.open_calls + 1;
         EXPECT_GE(c.open_existing("OTHER.IDX"), 0);
       }},
      {"exit", [](WriteBackPlatform& c, RecordingPlatform&) {
         EXPECT_THROW(c.exit(0), test::ProgramExit);
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPlatform below({{"OTHER.IDX", Bytes(512, 9)}});
    below.can_reserve = true;
    WriteBackPlatform cached(below, cache_for(256));
    const int f = cached.create_truncate("NEW.IDX");
    ASSERT_EQ(write_at(cached, f, 0, Bytes(1024, 7)), 1024);
    ASSERT_TRUE(cached.close_to_reopen(f));
    EXPECT_TRUE(below.files["NEW.IDX"].empty());
    c.after(cached, below);
    EXPECT_EQ(below.files["NEW.IDX"], Bytes(1024, 7));
  }
}

// A file closed to be opened again whose held blocks cannot be written out when an open fails
// (and the cache writes them out to free the handle) stays failed: its next open joins the
// failure, and its writes and flush fail, as they would have through the handle it had.
TEST(WriteBack, AParkedFileWhoseWriteOutFailsStaysFailed) {
  RecordingPlatform beneath;
  beneath.can_reserve = true;
  WriteBackPlatform os(beneath, cache_for(256));
  const int f = os.create_truncate("NEW.IDX");
  ASSERT_EQ(write_at(os, f, 0, Bytes(1024, 7)), 1024);
  EXPECT_FALSE(os.write_failed(f));
  ASSERT_TRUE(os.close_to_reopen(f));
  beneath.fail_open_at = beneath.open_calls + 1;
  beneath.fail_write_at = beneath.write_calls + 1;
  const int again = os.open_existing("NEW.IDX");
  ASSERT_GE(again, 0);  // the second try, after the parked handle was given back
  EXPECT_TRUE(os.write_failed(again));
  EXPECT_EQ(write_at(os, again, 1024, Bytes(512, 8)), -1);
  EXPECT_FALSE(os.flush(again));
  EXPECT_FALSE(os.close(again));
}

TEST(WriteBack, AFailedWriteOfHeldBlocksIsTheFilesFailure) {
  RecordingPlatform beneath;
  WriteBackPlatform os(beneath, cache_for(256));
  const int h = os.create_truncate("NEW.IDX");
  const int other = os.create_truncate("OTHER.IDX");
  // Extending writes go through at once (this platform cannot reserve); overwrites are held.
  ASSERT_EQ(write_at(os, h, 0, Bytes(2048, 1)), 2048);
  ASSERT_EQ(write_at(os, other, 0, Bytes(512, 1)), 512);
  ASSERT_EQ(write_at(os, h, 512, Bytes(512, 2)), 512);
  ASSERT_EQ(write_at(os, other, 0, Bytes(512, 2)), 512);
  beneath.fail_write_at = beneath.write_calls + 1;
  EXPECT_FALSE(os.flush(h));
  EXPECT_TRUE(os.write_failed(h));
  EXPECT_FALSE(os.write_failed(other));
  // The file keeps failing; its bytes are still read as written; other files are not touched.
  EXPECT_EQ(write_at(os, h, 1024, Bytes(512, 3)), -1);
  EXPECT_FALSE(os.flush(h));
  Bytes back(512);
  ASSERT_TRUE(os.seek(h, 512));
  ASSERT_EQ(os.read(h, back.data(), 512), 512);
  EXPECT_EQ(back, Bytes(512, 2));
  EXPECT_TRUE(os.close(other));
  EXPECT_EQ(beneath.files["OTHER.IDX"], Bytes(512, 2));
  EXPECT_FALSE(os.close(h));
}

// A write-out that fails while the cache makes room is the failure of the file whose blocks it
// wrote, as one at a flush is: those blocks stay held (their bytes read as written, never as the
// file beneath holds them), every later write and flush of the file fails, and its close reports
// it. The room comes from another file's blocks, which are written and go.
TEST(WriteBack, BlocksWhoseWriteOutFailedWhileMakingRoomStayHeld) {
  RecordingPlatform beneath;
  beneath.can_reserve = true;
  WriteBackPlatform os(beneath, cache_for(16));
  const int a = os.create_truncate("A.IDX");
  const int b = os.create_truncate("B.IDX");
  for (std::uint32_t n = 0; n < 8; ++n) {
    ASSERT_EQ(write_at(os, a, n * 512, Bytes(512, static_cast<std::uint8_t>(n + 1))), 512);
    ASSERT_EQ(write_at(os, b, n * 512, Bytes(512, static_cast<std::uint8_t>(n + 0x41))), 512);
  }
  ASSERT_TRUE(beneath.writes.empty());
  ASSERT_EQ(os.blocks_in_use(), os.block_limit());
  // The next write needs room: A.IDX's blocks are written out first, and that write fails.
  beneath.fail_write_at = beneath.write_calls + 1;
  ASSERT_EQ(write_at(os, b, 8 * 512, Bytes(512, 0x49)), 512);
  using W = RecordingPlatform::Write;
  ASSERT_EQ(beneath.writes, (std::vector<W>{{"A.IDX", 0, 8 * 512}, {"B.IDX", 0, 8 * 512}}));

  EXPECT_TRUE(os.write_failed(a));
  EXPECT_FALSE(os.write_failed(b));
  Bytes back(512);
  for (std::uint32_t n = 0; n < 8; ++n) {
    ASSERT_TRUE(os.seek(a, n * 512));
    ASSERT_EQ(os.read(a, back.data(), 512), 512);
    EXPECT_EQ(back, Bytes(512, static_cast<std::uint8_t>(n + 1))) << "block " << n;
  }
  EXPECT_TRUE(beneath.files["A.IDX"].empty());
  EXPECT_EQ(write_at(os, a, 8 * 512, Bytes(512, 9)), -1);
  EXPECT_FALSE(os.flush(a));
  EXPECT_TRUE(os.close(b));
  Bytes expected;
  for (std::uint32_t n = 0; n < 9; ++n) expected.insert(expected.end(), 512, 0x41 + n);
  EXPECT_EQ(beneath.files["B.IDX"], expected);
  EXPECT_FALSE(os.close(a));
}

TEST(WriteBack, AFullDiskIsMetByTheWriteThatNeedsTheSpace) {
  RecordingPlatform beneath;
  WriteBackPlatform os(beneath, cache_for(256));
  const int h = os.create_truncate("NEW.IDX");
  ASSERT_EQ(write_at(os, h, 0, Bytes(1024, 1)), 1024);
  // No space to reserve and none on the disk: the extending write goes through and is short,
  // exactly as it is without the cache.
  beneath.disk_full_after = beneath.bytes_written + 100;
  EXPECT_EQ(write_at(os, h, 1024, Bytes(512, 2)), 100);
  EXPECT_EQ(os.file_size(h), 1124);
  EXPECT_EQ(beneath.files["NEW.IDX"].size(), 1124u);
  // Overwrites need no space and are held.
  ASSERT_EQ(write_at(os, h, 0, Bytes(512, 3)), 512);
  EXPECT_EQ(beneath.files["NEW.IDX"][0], 1);
}

// Blocks written out to make room go in ascending order of position, and each run of contiguous
// blocks in one call: within the writes that one call of the engine causes, every write begins
// behind the end of the one before, with a gap (contiguous blocks would have been one call), and
// covers whole blocks. Blocks written in ascending or descending order are evicted in contiguous
// batches, each in one call; shuffled ones in sorted runs. The cache never holds more than its
// blocks, and the file ends up as written.
TEST(WriteBack, StaysWithinItsBudgetAndWritesEvictedBlocksInOrder) {
  enum class Order { kAscending, kDescending, kShuffled };
  for (const Order order : {Order::kAscending, Order::kDescending, Order::kShuffled}) {
    SCOPED_TRACE(static_cast<int>(order));
    RecordingPlatform beneath;
    beneath.can_reserve = true;
    WriteBackPlatform os(beneath, cache_for(64));
    const int h = os.create_truncate("NEW.IDX");
    std::vector<std::uint32_t> blocks(400);
    for (std::uint32_t i = 0; i < blocks.size(); ++i) blocks[i] = i;
    if (order == Order::kDescending) std::reverse(blocks.begin(), blocks.end());
    if (order == Order::kShuffled) {
      std::mt19937 rng(3);
      std::shuffle(blocks.begin(), blocks.end(), rng);
    }
    std::size_t batches = 0;
    std::size_t merged = 0;  // calls of more than one block
    for (std::uint32_t n : blocks) {
      const std::size_t before = beneath.writes.size();
      ASSERT_EQ(write_at(os, h, n * 512, Bytes(512, static_cast<std::uint8_t>(n))), 512);
      ASSERT_LE(os.blocks_in_use(), 64u);
      if (beneath.writes.size() == before) continue;
      ++batches;
      for (std::size_t k = before; k < beneath.writes.size(); ++k) {
        const RecordingPlatform::Write& w = beneath.writes[k];
        EXPECT_EQ(w.position % kBlock, 0u);
        EXPECT_EQ(w.count % kBlock, 0u);
        merged += w.count > kBlock ? 1 : 0;
        if (k == before) continue;
        const RecordingPlatform::Write& previous = beneath.writes[k - 1];
        EXPECT_GT(w.position, previous.position + previous.count)
            << "write " << k << " at " << w.position << " after " << previous.position << "+"
            << previous.count;
      }
      if (order != Order::kShuffled) {
        EXPECT_EQ(beneath.writes.size(), before + 1) << "a batch of contiguous blocks";
      }
    }
    EXPECT_GT(batches, 10u);
    EXPECT_GT(merged, 0u);
    ASSERT_TRUE(os.close(h));
    Bytes expected;
    for (std::uint32_t n = 0; n < 400; ++n) {
      expected.insert(expected.end(), 512, static_cast<std::uint8_t>(n));
    }
    EXPECT_EQ(beneath.files["NEW.IDX"], expected);
  }
}

// What a cache of a given budget takes, counted the way the process's resident size counts it:
// its region in whole huge pages, every block's bookkeeping, the share of the block tables and
// the staging buffer, all within the budget.
TEST(WriteBack, ItsMemoryIsWithinTheBudgetInWholeHugePages) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  for (std::size_t mib : {16u, 100u, 126u, 253u}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    FakePlatform beneath;
    const std::size_t budget = mib << 20;
    WriteBackPlatform os(beneath, budget);
    const std::size_t blocks = os.block_limit();
    ASSERT_GT(blocks, 0u);
    const std::size_t region =
        (blocks * WriteBackPlatform::kBlockStride + kHuge - 1) / kHuge * kHuge;
    const std::size_t rest =
        blocks * (WriteBackPlatform::block_cost() - WriteBackPlatform::kBlockStride +
                  WriteBackPlatform::table_share());
    EXPECT_LE(region + rest + WriteBackPlatform::kStageBytes, budget);
    // And it leaves unused no more than the blocks of one huge page would cost.
    const std::size_t per_block =
        WriteBackPlatform::block_cost() + WriteBackPlatform::table_share();
    EXPECT_GT(region + rest + WriteBackPlatform::kStageBytes +
                  (kHuge / WriteBackPlatform::kBlockStride + 1) * per_block,
              budget);
  }
}

TEST(WriteBack, ExitWritesWhatIsHeldAndACrashLosesIt) {
  {
    FakePlatform beneath;
    WriteBackPlatform os(beneath, cache_for(64));
    const int h = os.create_truncate("NEW.IDX");
    ASSERT_EQ(write_at(os, h, 0, Bytes(512, 1)), 512);
    ASSERT_EQ(write_at(os, h, 0, Bytes(512, 2)), 512);
    EXPECT_THROW(os.exit(0), test::ProgramExit);
    EXPECT_EQ(beneath.files["NEW.IDX"], Bytes(512, 2));
  }
  {
    FakePlatform beneath;
    {
      WriteBackPlatform os(beneath, cache_for(64));
      const int h = os.create_truncate("NEW.IDX");
      ASSERT_EQ(write_at(os, h, 0, Bytes(512, 1)), 512);  // extends: goes through
      ASSERT_EQ(write_at(os, h, 0, Bytes(512, 2)), 512);  // held
    }
    EXPECT_EQ(beneath.files["NEW.IDX"], Bytes(512, 1));
  }
}

// A loan is the cache's own copy: what the borrower changes and then writes from the lent memory
// reaches the file, a lent block is never pushed out, and only bytes that end with their block
// are lent (the spare bytes behind them must belong to no other bytes of the file).
TEST(WriteBack, LendsItsOwnCopyOfBytesThatEndWithTheirBlock) {
  RecordingPlatform beneath;
  WriteBackPlatform os(beneath, cache_for(8));
  const int h = os.create_truncate("NEW.IDX");
  for (std::uint32_t n = 0; n < 4; ++n) {
    ASSERT_EQ(write_at(os, h, n * 512, Bytes(512, static_cast<std::uint8_t>(n + 1))), 512);
  }
  EXPECT_EQ(os.lend(h, 512 + 100, 256), nullptr) << "ends before its block does";
  EXPECT_EQ(os.lend(h, 4 * 512, 512), nullptr) << "past the end of the file";
  std::uint8_t* lent = os.lend(h, 512, 512);
  ASSERT_NE(lent, nullptr);
  EXPECT_EQ(lent[0], 2);
  EXPECT_EQ(os.lend(h, 512, 512), nullptr) << "one loan per block";
  std::uint8_t* half = os.lend(h, 3 * 512 + 256, 256);
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(half[0], 4);
  // The spare bytes behind a loan are the borrower's.
  std::memset(lent, 0x77, 512 + Platform::kLendSpare);
  std::memset(half, 0x66, 256 + Platform::kLendSpare);
  // Other blocks come and go; the lent ones stay where they are.
  for (std::uint32_t n = 4; n < 40; ++n) {
    ASSERT_EQ(write_at(os, h, n * 512, Bytes(512, 9)), 512);
  }
  EXPECT_EQ(lent[511], 0x77);
  ASSERT_TRUE(os.seek(h, 512));
  ASSERT_EQ(os.write(h, lent, 512), 512);
  ASSERT_TRUE(os.seek(h, 3 * 512 + 256));
  ASSERT_EQ(os.write(h, half, 256), 256);
  os.give_back(h, 512);
  os.give_back(h, 3 * 512 + 256);
  ASSERT_TRUE(os.close(h));
  const Bytes& file = beneath.files["NEW.IDX"];
  EXPECT_EQ(Bytes(file.begin() + 512, file.begin() + 1024), Bytes(512, 0x77));
  EXPECT_EQ(Bytes(file.begin() + 3 * 512, file.begin() + 3 * 512 + 256), Bytes(256, 4));
  EXPECT_EQ(Bytes(file.begin() + 3 * 512 + 256, file.begin() + 4 * 512), Bytes(256, 0x66));
  EXPECT_EQ(file[4 * 512], 9) << "the spare bytes reach no file";
  EXPECT_EQ(os.counters().loans, 2);
}

// With blocks of a node's size every node is a whole block, lent in place wherever it lies; a
// size the cache cannot use gives blocks of the default size.
TEST(WriteBack, BlocksOfTheNodeSizeLendEveryNode) {
  EXPECT_EQ(WriteBackPlatform::usable_block_size(1024), 1024u);
  EXPECT_EQ(WriteBackPlatform::usable_block_size(4096), 4096u);
  for (std::size_t refused : {0, 128, 256, 384, 1536, 8192}) {
    EXPECT_EQ(WriteBackPlatform::usable_block_size(refused), WriteBackPlatform::kBlockSize)
        << refused;
  }
  for (std::size_t node : {std::size_t{1024}, std::size_t{2048}}) {
    SCOPED_TRACE(node);
    RecordingPlatform beneath;
    WriteBackPlatform os(beneath, WriteBackPlatform::bytes_for_blocks(8, node), node);
    const int h = os.create_truncate("NEW.IDX");
    const auto at = [node](std::size_t n) { return static_cast<std::uint32_t>(n * node); };
    for (std::size_t n = 0; n < 4; ++n) {
      ASSERT_EQ(write_at(os, h, at(n), Bytes(node, static_cast<std::uint8_t>(n + 1))),
                static_cast<long>(node));
    }
    std::uint8_t* first = os.lend(h, at(0), node);
    std::uint8_t* second = os.lend(h, at(1), node);
    ASSERT_NE(first, nullptr) << "a node larger than a 512-byte block";
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(second[node - 1], 2);
    EXPECT_EQ(os.lend(h, at(2), node - 128), nullptr) << "ends before its block does";
    // The spare bytes behind the first loan are its own, not the second node's.
    std::memset(first, 0x77, node + Platform::kLendSpare);
    EXPECT_EQ(second[0], 2);
    ASSERT_TRUE(os.seek(h, at(0)));
    ASSERT_EQ(os.write(h, first, node), static_cast<long>(node));
    os.give_back(h, at(0));
    os.give_back(h, at(1));
    ASSERT_TRUE(os.close(h));
    const Bytes& file = beneath.files["NEW.IDX"];
    ASSERT_EQ(file.size(), 4 * node);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(node)),
              Bytes(node, 0x77));
    EXPECT_EQ(file[node], 2) << "the spare bytes reach no file";
    EXPECT_EQ(os.counters().loans, 2);
  }
}

}  // namespace
}  // namespace qv
