// Key comparison: result signs and magnitudes of both rules, the ignored type bit, the fatal stop
// for key types without a rule, reads bounded by key_length, and the batch sort's sign
// comparison against compare_keys.
#include "keys/compare.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "keys/key_sign.h"
#include "tools/fixtures/fake_platform.h"

namespace qv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The rule of an index with this key type and length, as its header gives it.
KeyRule index_rule(std::uint8_t key_type, std::int16_t key_length) {
  FileHeader h;
  h.set_key_type(key_type);
  h.set_key_length(key_length);
  return key_rule_of(h);
}

struct CompareCase {
  const char* name;
  std::uint8_t key_type;
  Bytes first, second;
  std::int16_t want;
};

// Duplicate suffixes of record positions 256 and 255 behind the segment bytes "AB".
const Bytes kAt256 = {0x41, 0x42, 0x00, 0x00, 0x01, 0x00};
const Bytes kAt255 = {0x41, 0x42, 0x00, 0x00, 0x00, 0xFF};

const CompareCase kCases[] = {
    {"ForwardEqual", 0, {0x41, 0x42, 0x43}, {0x41, 0x42, 0x43}, 0},
    {"ReverseEqual", 1, {0x41, 0x42, 0x43}, {0x41, 0x42, 0x43}, 0},
    {"ForwardLastByteLower", 0, {0x41, 0x42, 0x43}, {0x41, 0x42, 0x44}, -3},
    {"ForwardLastByteHigher", 0, {0x41, 0x42, 0x44}, {0x41, 0x42, 0x43}, 3},
    {"ForwardUnsignedFirstByte", 0, {0x80}, {0x7F}, 1},
    {"ForwardUnsignedFirstByteSwapped", 0, {0x7F}, {0x80}, -1},
    {"ForwardFirstDifferenceDecides", 0, {0x01, 0xFF, 0xFF}, {0x02, 0x00, 0x00}, -1},
    {"ForwardMiddleByte", 0, {0x41, 0x00, 0x7A, 0x00}, {0x41, 0xFF, 0x00, 0x00}, -2},
    {"ReverseLastByteDecides", 1, {0x01, 0x00}, {0x00, 0x01}, -1},
    {"ReverseFirstByteDecides", 1, {0xFF, 0x05}, {0x00, 0x05}, 255},
    {"ReverseFirstByteDecidesSwapped", 1, {0x00, 0x05}, {0xFF, 0x05}, -255},
    {"ReverseDifferenceOfBytes", 1, {0x00, 0x10, 0x90}, {0xFF, 0xFF, 0x20}, 0x70},
    {"ForwardCompressionTypes4", 4, {0x41, 0x42, 0x43}, {0x41, 0x42, 0x44}, -3},
    {"ForwardCompressionTypes8", 8, {0x41, 0x42, 0x43}, {0x41, 0x42, 0x44}, -3},
    {"ForwardCompressionTypes12", 12, {0x41, 0x42, 0x44}, {0x41, 0x42, 0x43}, 3},
    {"Type16IsForward", 16, {0x41, 0x42, 0x43}, {0x41, 0x42, 0x44}, -3},
    {"Type20IsForward", 20, {0x41, 0x42, 0x44}, {0x41, 0x42, 0x43}, 3},
    {"Type24IsForward", 24, {0x80}, {0x7F}, 1},
    {"Type28IsForward", 28, {0x01, 0x02}, {0x01, 0x01}, 2},
    {"Type17IsReverse", 17, {0xFF, 0x05}, {0x00, 0x05}, 255},
    {"Type17IsReverseLastByte", 17, {0x01, 0x00}, {0x00, 0x01}, -1},
    {"ForwardDuplicateSuffix", 0, kAt256, kAt255, 5},
    {"ForwardDuplicateSuffixSwapped", 0, kAt255, kAt256, -5},
    // Under the reverse rule the suffix is compared first, from its last byte.
    {"ReverseDuplicateSuffix", 1, kAt256, kAt255, -0xFF},
    {"ReverseSuffixBeforeSegments",
     1,
     {0x00, 0x00, 0x00, 0x00, 0x02},
     {0xFF, 0x00, 0x00, 0x00, 0x01},
     1},
};

class CompareKeysTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareKeysTest, ResultMatches) {
  const CompareCase& c = GetParam();
  ASSERT_EQ(c.first.size(), c.second.size());
  const KeyRule rule = index_rule(c.key_type, static_cast<std::int16_t>(c.first.size()));
  // The vectors are exactly key_length long: a read past either is caught by the sanitizer.
  EXPECT_EQ(compare_keys(rule, c.first.data(), c.second.data()), c.want);
  // Comparing the other way round gives the opposite sign.
  const std::int16_t back = compare_keys(rule, c.second.data(), c.first.data());
  EXPECT_EQ(back > 0, c.want < 0);
  EXPECT_EQ(back<0, c.want> 0);
}

INSTANTIATE_TEST_SUITE_P(Rules, CompareKeysTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CompareKeys, MagnitudeCountsEqualLeadingBytesOverFullLength) {
  const KeyRule rule = index_rule(0, 32);
  for (std::int16_t j = 0; j < 32; ++j) {
    SCOPED_TRACE(j);
    Bytes a(32, 0x55), b(32, 0x55);
    b[static_cast<std::size_t>(j)] = 0x56;
    EXPECT_EQ(compare_keys(rule, a.data(), b.data()), -(j + 1));
    EXPECT_EQ(compare_keys(rule, b.data(), a.data()), j + 1);
  }
}

TEST(CompareKeys, OnlyKeyLengthBytesAreCompared) {
  const Bytes a = {0x10, 0x20, 0x30, 0x00};
  const Bytes b = {0x10, 0x20, 0x30, 0xFF};
  EXPECT_EQ(compare_keys(index_rule(0, 3), a.data(), b.data()), 0);
  EXPECT_EQ(compare_keys(index_rule(1, 3), a.data(), b.data()), 0);
  EXPECT_EQ(compare_keys(index_rule(0, 4), a.data(), b.data()), -4);
}

// A key length of 0 or below compares no byte: such keys are equal.
TEST(CompareKeys, KeyLengthZeroOrBelowIsEqual) {
  const std::uint8_t a = 0x01, b = 0x02;
  for (std::int16_t kl : {std::int16_t{0}, std::int16_t{-1}, std::int16_t{-32768}}) {
    for (std::uint8_t type : {std::uint8_t{0}, std::uint8_t{1}}) {
      SCOPED_TRACE(testing::Message() << "kl " << kl << " type " << int{type});
      EXPECT_EQ(compare_keys(index_rule(type, kl), &a, &b), 0);
      const Bytes wa(kKeyWord, 0x01), wb(kKeyWord, 0x02);
      EXPECT_EQ(compare_sign(index_rule(type, kl), wa.data(), wb.data()), 0);
    }
  }
}

class UnknownKeyTypeTest : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(UnknownKeyTypeTest, EndsWithFatal210) {
  test::FakePlatform os;
  Engine e(os);
  const Bytes a = {0x41}, b = {0x42};
  try {
    compare_keys_or_stop(e, index_rule(GetParam(), 1), a.data(), b.data());
    FAIL() << "the comparison returned";
  } catch (const test::ProgramExit& exit) {
    EXPECT_EQ(exit.status, 0);
  }
  EXPECT_EQ(os.console, "\nq-vault fatal error #210.");
}

// Equal keys, and a key length of 0, do not hide an unknown key type.
TEST(CompareKeys, UnknownTypeIsFatalEvenForEqualOrEmptyKeys) {
  for (std::int16_t kl : {std::int16_t{1}, std::int16_t{0}}) {
    test::FakePlatform os;
    Engine e(os);
    const std::uint8_t a = 0x41;
    EXPECT_THROW(compare_keys_or_stop(e, index_rule(5, kl), &a, &a), test::ProgramExit);
    EXPECT_EQ(os.console, "\nq-vault fatal error #210.");
  }
}

INSTANTIATE_TEST_SUITE_P(NoRule, UnknownKeyTypeTest,
                         ::testing::Values(2, 3, 5, 6, 7, 9, 13, 18, 21, 32, 255));

int sign(int x) { return (x > 0) - (x < 0); }

// The batch sort orders by compare_sign and by leading words; both must state compare_keys'
// order exactly, or equal keys would reach the index in another order. Every key length from 0
// to 32 and every key type with an order, over pairs that differ in one byte (at every place,
// both ways, in the bytes that decide first and last) and random pairs of few byte values.
TEST(KeySign, AgreesWithCompareKeysForEveryLengthAndType) {
  std::mt19937 random(20240917);
  for (int type = 0; type < 256; ++type) {
    if (compare_rule(static_cast<std::uint8_t>(type)) == CompareRule::kNone) continue;
    for (std::int16_t kl = 0; kl <= kMaxKeyLength; ++kl) {
      SCOPED_TRACE(testing::Message() << "type " << type << " length " << kl);
      const KeyRule rule = index_rule(static_cast<std::uint8_t>(type), kl);
      const bool forward = rule.order == CompareRule::kForward;
      const auto check = [&](const Bytes& a, const Bytes& b) {
        const int want = sign(compare_keys(rule, a.data(), b.data()));
        ASSERT_EQ(compare_sign(rule, a.data(), b.data()), want);
        const std::uint64_t wa = leading_word(a.data(), kl, forward);
        const std::uint64_t wb = leading_word(b.data(), kl, forward);
        // Leading words that differ order as the keys; equal words leave it to the whole key,
        // and decide equality alone for keys of a word or less.
        if (wa != wb) {
          ASSERT_EQ(wa > wb ? 1 : -1, want);
        } else if (kl <= kKeyWord) {
          ASSERT_EQ(want, 0);
        }
      };
      const auto length = static_cast<std::size_t>(kl);
      for (std::size_t j = 0; j < length; ++j) {
        for (std::uint8_t low : {std::uint8_t{0x00}, std::uint8_t{0x7F}}) {
          Bytes a(length, 0x41), b(length, 0x41);
          a[j] = low;
          b[j] = static_cast<std::uint8_t>(low + 0x80);
          check(a, b);
          check(b, a);
        }
      }
      for (int n = 0; n < 200; ++n) {
        Bytes a(length), b(length);
        for (std::size_t j = 0; j < length; ++j) {
          a[j] = static_cast<std::uint8_t>(random() % 3 * 0x7F);
          b[j] = random() % 4 == 0 ? static_cast<std::uint8_t>(random() % 3 * 0x7F) : a[j];
        }
        check(a, b);
        check(a, a);
      }
    }
  }
}

}  // namespace
}  // namespace qv
