// The header rules by which open refuses a file: each rule, by a header that breaks it and no
// earlier one, gives its code; where a header breaks several, the first in open's order decides;
// the edges of each rule are kept; the key rules that index creation shares.
#include "files/open_rules.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "tests/files/file_fixture.h"

namespace qv {
namespace {

constexpr OpenLimits kLimits{512, kHeaderVersionCurrent};

unsigned bit(OpenRule rule) { return 1u << static_cast<unsigned>(rule); }

// The rules the header breaks, as a mask of bit(rule).
unsigned broken_rules(const FileHeader& h) {
  unsigned mask = 0;
  for (const HostHeaderRule& r : kHostHeaderRules) {
    if (breaks(r.rule, h, kLimits)) mask |= bit(r.rule);
  }
  return mask;
}

struct RuleCase {
  const char* name;
  void (*mutate)(FileHeader&);  // applied to a sound index header of two members
  unsigned broken;              // every rule the result breaks
  Status want;                  // open_refusal's code
};
void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

class OpenRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(OpenRuleTest, BreaksItsRulesAndGivesTheFirstCode) {
  const RuleCase& c = GetParam();
  FileHeader h = test::index_header(2);
  c.mutate(h);
  EXPECT_EQ(broken_rules(h), c.broken);
  EXPECT_EQ(open_refusal(h, kLimits), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, OpenRuleTest,
    ::testing::Values(
        RuleCase{"Sound", [](FileHeader&) {}, 0, kOk},
        RuleCase{"TypeAboveVariable", [](FileHeader& h) { h.set_file_type(3); },
                 bit(OpenRule::kFileType) | bit(OpenRule::kHeaderState), BAD_FILE_TYPE_ERR},
        RuleCase{"TypeNegative",
                 [](FileHeader& h) {
                   h.set_file_type(-1);
                   h.set_member_count(0);
                 },
                 bit(OpenRule::kFileType), BAD_FILE_TYPE_ERR},
        RuleCase{"NodeSizeAboveThePool", [](FileHeader& h) { h.set_node_size(513); },
                 bit(OpenRule::kNodeSize), NODE_SIZE_ERR},
        RuleCase{"NodeSizeOfThePool", [](FileHeader& h) { h.set_node_size(512); }, 0, kOk},
        RuleCase{"OlderStamp", [](FileHeader& h) { h.set_header_version(96); },
                 bit(OpenRule::kVersion), VERSION_ERR},
        RuleCase{"NewerStamp", [](FileHeader& h) { h.set_header_version(98); },
                 bit(OpenRule::kVersion), VERSION_ERR},
        RuleCase{"KeyLongerThan32", [](FileHeader& h) { h.set_key_length(33); },
                 bit(OpenRule::kKeyLength), KEY_LENGTH_ERR},
        RuleCase{"KeyOf32", [](FileHeader& h) { h.set_key_length(32); }, 0, kOk},
        // A compacted flag is no clean one either: the compaction's code comes first.
        RuleCase{"Compacted", [](FileHeader& h) { h.set_update_flag(kUpdateFlagCompacted); },
                 bit(OpenRule::kNotCompacted) | bit(OpenRule::kHeaderState), COMPACTED_FILE_ERR},
        RuleCase{"MemberCountNegative", [](FileHeader& h) { h.set_member_count(-1); },
                 bit(OpenRule::kMembers), MEMBER_ERR},
        RuleCase{"MemberCountAbove31", [](FileHeader& h) { h.set_member_count(32); },
                 bit(OpenRule::kMembers), MEMBER_ERR},
        RuleCase{"MemberCount31", [](FileHeader& h) { h.set_member_count(31); }, 0, kOk},
        RuleCase{"AMembersHeader", [](FileHeader& h) { h.set_member_number(1); },
                 bit(OpenRule::kMembers), MEMBER_ERR},
        RuleCase{"ChangesInProgress",
                 [](FileHeader& h) { h.set_update_flag(kUpdateFlagInProgress); },
                 bit(OpenRule::kHeaderState), HEADER_STATE_ERR},
        RuleCase{"DamagedFlag", [](FileHeader& h) { h.set_update_flag(1); },
                 bit(OpenRule::kHeaderState), HEADER_STATE_ERR},
        RuleCase{"FixedFileWithMembers", [](FileHeader& h) { h.set_file_type(kFileTypeFixed); },
                 bit(OpenRule::kHeaderState), HEADER_STATE_ERR},
        RuleCase{"VariableFileWithMembers",
                 [](FileHeader& h) { h.set_file_type(kFileTypeVariable); },
                 bit(OpenRule::kHeaderState), HEADER_STATE_ERR},
        RuleCase{"FixedFile",
                 [](FileHeader& h) {
                   h.set_file_type(kFileTypeFixed);
                   h.set_member_count(0);
                 },
                 0, kOk},
        // The key type is no rule of the host header: open asks it of every header it reads.
        RuleCase{"RefusedKeyType", [](FileHeader& h) { h.set_key_type(2); }, 0, kOk}));

// One way to break each rule, in open's order. Applied from the last to the first, so that an
// earlier rule's change of a shared field (type, flag) is the one that stays.
const std::vector<void (*)(FileHeader&)> kBreakEach = {
    [](FileHeader& h) { h.set_file_type(5); },
    [](FileHeader& h) { h.set_node_size(1024); },
    [](FileHeader& h) { h.set_header_version(80); },
    [](FileHeader& h) { h.set_key_length(40); },
    [](FileHeader& h) { h.set_update_flag(kUpdateFlagCompacted); },
    [](FileHeader& h) { h.set_member_number(3); },
    [](FileHeader& h) { h.set_update_flag(kUpdateFlagInProgress); },
};

TEST(OpenRuleOrderTest, TheFirstBrokenRuleInOpensOrderDecides) {
  ASSERT_EQ(kBreakEach.size(), std::size(kHostHeaderRules));
  const std::vector<Status> codes = {BAD_FILE_TYPE_ERR, NODE_SIZE_ERR,      VERSION_ERR,
                                     KEY_LENGTH_ERR,    COMPACTED_FILE_ERR, MEMBER_ERR,
                                     HEADER_STATE_ERR};
  for (std::size_t first = 0; first < kBreakEach.size(); ++first) {
    SCOPED_TRACE(first);
    FileHeader h = test::index_header(2);
    for (std::size_t k = kBreakEach.size(); k-- > first;) kBreakEach[k](h);
    for (std::size_t k = first; k < kBreakEach.size(); ++k) {
      EXPECT_TRUE(breaks(kHostHeaderRules[k].rule, h, kLimits)) << "rule " << k;
    }
    EXPECT_EQ(kHostHeaderRules[first].code, codes[first]);
    EXPECT_EQ(open_refusal(h, kLimits), codes[first]);
  }
}

TEST(OpenRuleLimitsTest, NodeSizeAndStampAreTheEnginesOwn) {
  FileHeader h = test::index_header(0, 1024);
  EXPECT_EQ(open_refusal(h, OpenLimits{512, kHeaderVersionCurrent}), NODE_SIZE_ERR);
  EXPECT_EQ(open_refusal(h, OpenLimits{1024, kHeaderVersionCurrent}), kOk);
  EXPECT_EQ(open_refusal(h, OpenLimits{1024, 96}), VERSION_ERR);
  h.set_header_version(96);
  EXPECT_EQ(open_refusal(h, OpenLimits{1024, 96}), kOk);
}

TEST(KeyRuleTest, OnlyTypesTwoAndThreeAreRefused) {
  for (int type = 0; type <= 255; ++type) {
    SCOPED_TRACE(type);
    const bool refused = type == 2 || type == 3;
    const auto t = static_cast<std::uint8_t>(type);
    EXPECT_EQ(is_refused_key_type(t), refused);
    EXPECT_EQ(key_type_refusal(t), refused ? KEY_TYPE_ERR : kOk);
  }
}

TEST(KeyRuleTest, KeysOfMoreThan32BytesAreRefused) {
  EXPECT_FALSE(is_refused_key_length(32));
  EXPECT_TRUE(is_refused_key_length(33));
  EXPECT_TRUE(is_refused_key_length(32767));
  // Open refuses no short key: a length below 1 is index creation's own refusal.
  EXPECT_FALSE(is_refused_key_length(0));
  EXPECT_FALSE(is_refused_key_length(-1));
}

TEST(KeyRuleTest, AHeadersKeyIsRefusedForItsLengthOrItsType) {
  FileHeader h = test::variable_header();
  EXPECT_FALSE(is_refused_key(h));
  h.set_key_type(3);
  EXPECT_TRUE(is_refused_key(h));
  h.set_key_type(12);
  EXPECT_FALSE(is_refused_key(h));
  h.set_key_length(33);
  EXPECT_TRUE(is_refused_key(h));
}

}  // namespace
}  // namespace qv
