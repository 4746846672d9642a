// tests/salvage/salvage_property_test.cc: the salvage over seeded random damage on files of
// thousands of records, fixed-length and variable-length: flipped bytes, ranges of zero or 0xFF
// bytes, a torn tail and unreadable sectors, several at once. For every seed:
// - every record whose bytes (mark included) lie wholly outside the damage is in the new file
//   at its position with identical bytes;
// - nothing is invented: every record in the new file holds the damaged file's own bytes at its
//   position, and stands where a record stood or where the damage is (record bytes that look
//   like marks, outside the damage, never become records);
// - every lost-and-found piece holds the damaged file's bytes at its offset;
// - the input is unchanged; the rebuild of the new files ends with "." and qvault-check finds
//   them consistent.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "tests/salvage/salvage_fixture.h"

namespace qv::salvage::test {
namespace {

using qv::test::FakePlatform;
using qv::test::UnreadablePlatform;

const int kSeeds = getenv("SALVAGE_SEEDS") ? atoi(getenv("SALVAGE_SEEDS")) : 40;
constexpr std::uint16_t kNodeSize = 256;

struct Damaged {
  Bytes original;
  Bytes bytes;                                 // as the salvage finds it (before unreadable sectors)
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // damaged [begin, end)
  std::set<std::uint64_t> sectors;             // unreadable
  bool touches(std::uint64_t from, std::uint64_t to) const {
    for (const auto& [b, e] : ranges) {
      if (b < to && e > from) return true;
    }
    for (const std::uint64_t s : sectors) {
      if (s * 512 < to && s * 512 + 512 > from) return true;
    }
    return to > bytes.size();
  }
};

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Damage of every kind, one to four events, placed after the header area.
Damaged damage(Bytes file, std::mt19937& rng, std::uint64_t start) {
  Damaged d{file, std::move(file), {}, {}};
  const auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  const int events = static_cast<int>(pick(1, 4));
  for (int i = 0; i < events; ++i) {
    const std::uint64_t size = d.bytes.size();
    const std::uint64_t at = pick(start, size - 1);
    switch (pick(0, 4)) {
      case 0:  // flipped bytes, scattered
        for (int k = 0; k < 8; ++k) {
          const std::uint64_t p = pick(start, size - 1);
          d.bytes[p] ^= static_cast<std::uint8_t>(pick(1, 255));
          d.ranges.emplace_back(p, p + 1);
        }
        break;
      case 1:
      case 2: {  // a range of zero or 0xFF bytes
        const std::uint64_t end = std::min<std::uint64_t>(size, at + pick(1, 2000));
        std::fill(d.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  d.bytes.begin() + static_cast<std::ptrdiff_t>(end), i % 2 ? 0x00 : 0xFF);
        d.ranges.emplace_back(at, end);
        break;
      }
      case 3:  // a torn tail
        d.bytes.resize(std::max<std::uint64_t>(at, size - 5000));
        break;
      default:  // unreadable sectors
        for (std::uint64_t s = at / 512, n = pick(1, 3); n > 0; ++s, --n) d.sectors.insert(s);
        break;
    }
  }
  return d;
}

struct Outcome {
  Salvaged s;
  Bytes out;
};

Outcome run(const Damaged& d, bool variable) {
  FakePlatform fake(Files{
      {kPar, text_bytes(parameter_text(variable, variable ? kFixedPart : kFixedLength))},
      {kData, d.bytes}});
  UnreadablePlatform os(fake);
  for (const std::uint64_t s : d.sectors) os.fail_sector(kData, s);
  const Files before = fake.files;
  Outcome o{salvage(os), {}};
  EXPECT_EQ(fake.files, before) << "the input changed";
  EXPECT_EQ(fake.open_handles(), 0);
  if (o.s.out.count(kData) == 0) {
    ADD_FAILURE() << render_text(o.s.report);
    return o;
  }
  o.out = o.s.out.at(kData);
  EXPECT_TRUE(pieces_are_input(o.s.out.at(std::string(kData) + kLostSuffix), d.bytes));
  EXPECT_TRUE(rebuilds_consistent(o.s.out));
  return o;
}

bool same(const Bytes& a, const Bytes& b, std::uint64_t from, std::uint64_t to) {
  return to <= a.size() && to <= b.size() &&
         std::equal(a.begin() + static_cast<std::ptrdiff_t>(from),
                    a.begin() + static_cast<std::ptrdiff_t>(to),
                    b.begin() + static_cast<std::ptrdiff_t>(from));
}

// The record at mark position m of `a` is the one of `b`: kind, used length and record bytes
// (the area may be cut where its unused bytes held the marks that damage had hidden).
bool same_record(const Bytes& a, const Bytes& b, std::uint64_t m) {
  if (m + kRecordMarkSize > a.size() || m + kRecordMarkSize > b.size()) return false;
  const std::uint16_t used = load_u16_le(a.data() + m + 4);
  return same(a, b, m, m + 2) && same(a, b, m + 4, m + kRecordMarkSize + used);
}

TEST(SalvageProperty, VariableLengthFilesKeepEveryRecordOutsideTheDamage) {
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    enginefile::VariableFile v;
    v.header = enginefile::variable_data_header(kNodeSize, kFixedPart);
    std::vector<std::uint64_t> record_marks;  // of active records
    std::set<std::uint64_t> boundaries;      // every mark position
    std::uint64_t m = kNodeSize;
    const int areas = 2000 + seed * 50;
    for (int i = 0; i < areas; ++i) {
      const auto kind = rng() % 20;
      enginefile::Area a;
      if (kind == 0) {
        a = enginefile::free_area(static_cast<std::uint16_t>(rng() % 300));
      } else if (kind == 1) {
        a = enginefile::node_area(kNodeSize);
      } else {
        // Random bytes, some with a mark-like run in them.
        Bytes r = random_bytes(rng, kFixedPart + rng() % 200);
        if (rng() % 10 == 0) {
          const std::size_t at = rng() % (r.size() - 6);
          encode_record_mark(RecordMark{kMarkActive, static_cast<std::uint16_t>(rng() % 40),
                                        static_cast<std::uint16_t>(rng() % 10)},
                             r.data() + at);
        }
        a = enginefile::record_area(r, static_cast<std::uint16_t>(r.size() + rng() % 8));
        record_marks.push_back(m);
      }
      boundaries.insert(m);
      m += kRecordMarkSize + a.mark.area_length;
      v.areas.push_back(a);
    }
    v.fill_bytes = rng() % 2 ? 0 : static_cast<std::uint32_t>(rng() % 1000);
    const Damaged d = damage(enginefile::build_variable_file(v), rng, kNodeSize);
    const Outcome o = run(d, true);
    if (o.out.empty()) continue;

    for (const std::uint64_t r : record_marks) {
      const std::uint64_t end = r + kRecordMarkSize + load_u16_le(d.original.data() + r + 2);
      if (d.touches(r, end)) continue;
      EXPECT_TRUE(same_record(o.out, d.original, r)) << "record at " << r << "\n" << render_text(o.s.report);
    }
    const enginefile::AreaWalk walk = enginefile::variable_areas(o.out);
    EXPECT_EQ(walk.end, o.out.size() + kRecordMarkSize) << "the new file's marks do not chain";
    std::uint64_t records = 0;
    for (const enginefile::AreaAt& a : walk.areas) {
      if (a.mark.mark != kMarkActive || a.mark.used_length == 0) continue;
      ++records;
      const std::uint64_t from = a.position - kRecordMarkSize;
      const std::uint64_t to = a.position + a.mark.area_length;
      EXPECT_TRUE(same_record(o.out, d.bytes, from)) << "record at " << from << " is invented";
      EXPECT_TRUE(boundaries.count(from) != 0 || d.touches(from, to))
          << "record at " << from << " stands where the input had none";
    }
    EXPECT_EQ(records, o.s.report.files[0].records);
  }
}

TEST(SalvageProperty, FixedLengthFilesKeepEverySlotOutsideTheDamage) {
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    enginefile::FixedFile f;
    f.header = enginefile::fixed_data_header(kFixedLength);
    const int slots = 3000 + seed * 50;
    for (int i = 0; i < slots; ++i) {
      Bytes r = random_bytes(rng, kFixedLength);
      if (rng() % 20 == 0) r[0] = kDeletedRecordByte;
      f.records.push_back(r);
    }
    if (seed % 3 == 0) f.trailing = random_bytes(rng, rng() % kFixedLength);
    const Damaged d = damage(enginefile::build_fixed_file(f), rng, 64);
    const Outcome o = run(d, false);
    if (o.out.empty()) continue;

    const std::uint64_t first = first_slot_position(kFixedLength);
    const std::uint64_t whole =
        d.bytes.size() < first ? 0 : (d.bytes.size() - first) / kFixedLength;
    ASSERT_EQ(o.out.size(), first + whole * kFixedLength);
    Bytes deleted(kFixedLength, 0);
    deleted[0] = kDeletedRecordByte;
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(slots); ++i) {
      const std::uint64_t p = first + i * kFixedLength;
      const std::uint64_t e = p + kFixedLength;
      if (!d.touches(p, e)) {
        EXPECT_TRUE(same(o.out, d.original, p, e)) << "slot at " << p;
      }
      if (i >= whole) continue;
      const Bytes got(o.out.begin() + static_cast<std::ptrdiff_t>(p),
                      o.out.begin() + static_cast<std::ptrdiff_t>(e));
      EXPECT_TRUE(same(o.out, d.bytes, p, e) || (got == deleted && d.touches(p, e)))
          << "slot at " << p << " is invented";
    }
  }
}

}  // namespace
}  // namespace qv::salvage::test
