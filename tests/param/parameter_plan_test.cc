// The plan reader: the groups, positions and key definitions it records, the line it records as
// refused (code, file and where), and that each step reads the lines of that step and no more.
#include "param/parameter_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "btree/node_pool.h"
#include "files/engine.h"
#include "platform/forwarding_platform.h"
#include "rebuild/rebuild_context.h"
#include "tools/enginefile/engine_files.h"
#include "tools/fixtures/fake_platform.h"
#include "tools/fixtures/parameter_lines.h"
#include "tools/fixtures/spine_set.h"

namespace qv {
namespace {

namespace ef = qv::enginefile;
namespace spine = qv::test::spine;

// Counts the bytes taken from the parameter file.
class CountingPlatform final : public ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;
  int text_getc(int stream) override {
    ++taken;
    return ForwardingPlatform::text_getc(stream);
  }
  std::size_t taken = 0;
};

class PlanTest : public ::testing::Test {
 protected:
  // Opens the text of `lines` as the parameter file, line by line.
  void open(const ef::ParameterLines& lines) {
    text = ef::render(lines);
    os.files["P"] = test::FakePlatform::Bytes(text.begin(), text.end());
    stream.emplace(ParameterStream{counted, os.open_text("P")});
    reader.emplace(e, r, *stream, plan);
  }
  // The offset of line `k` in the text: the bytes of the lines before it.
  std::size_t offset_of(const ef::ParameterLines& lines, std::size_t k) {
    ef::ParameterLines before(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(k));
    return k == 0 ? 0 : ef::render(before).size();
  }
  // Reads the start-up line and starts the engine with its file numbers, as every user does.
  void start() {
    ASSERT_EQ(reader->read_start_line(), kOk);
    ASSERT_EQ(start_engine_and_pool(pool, plan.start.buffer_count, plan.file_numbers(),
                                    plan.start.node_sectors),
              kOk);
  }

  test::FakePlatform os;
  CountingPlatform counted{os};
  Engine e{os};
  NodePool pool{e};
  RebuildContext r;
  ParameterPlan plan;
  std::string text;
  std::optional<ParameterStream> stream;
  std::optional<ParameterPlanReader> reader;
};

// The sound set's lines: two data files, three index lines, one member.
TEST_F(PlanTest, TheGroupsPositionsAndLinesOfASetWithAMember) {
  open(ef::parameter_lines(spine::sound_parameters()));
  start();
  EXPECT_EQ(plan.start.buffer_count, 6);
  EXPECT_EQ(plan.start.key_file_count, 4);
  EXPECT_EQ(plan.data_file_count, 2);
  EXPECT_EQ(plan.file_numbers(), 6);
  reader->read_remaining_lines();
  EXPECT_FALSE(plan.failed());
  EXPECT_EQ(counted.taken, text.size());
  ASSERT_EQ(plan.groups.size(), 2u);

  const DataFileGroup& cust = plan.groups[0];
  EXPECT_EQ(cust.position, 0);
  EXPECT_FALSE(cust.line_failed);
  EXPECT_EQ(cust.data.data_file_number, 2);
  EXPECT_STREQ(cust.data.data_file_name, "CUST.DAT");
  EXPECT_EQ(cust.data.key_count, 3);
  EXPECT_FALSE(cust.indexes.line_failed());
  ASSERT_EQ(cust.indexes.jobs.size(), 2u);
  const IndexJob& id = cust.indexes.jobs[0];
  EXPECT_EQ(id.position, 0);
  EXPECT_STREQ(id.index.index_file_name, "CUST.IDX");
  EXPECT_EQ(id.index.key_number, 0);
  ASSERT_EQ(id.member_lines, 1);
  EXPECT_EQ(id.members[0].key_number, 1);
  EXPECT_EQ(id.members[0].key_length, 8);
  const IndexJob& name = cust.indexes.jobs[1];
  EXPECT_EQ(name.position, 2);  // after CUST.IDX's two key positions
  EXPECT_STREQ(name.index.index_file_name, "CUSTNAME.IDX");
  EXPECT_EQ(name.member_lines, 0);

  const DataFileGroup& notes = plan.groups[1];
  EXPECT_EQ(notes.position, 1);
  EXPECT_EQ(notes.data.data_file_number, 4);
  EXPECT_EQ(notes.data.file_mode, 4);
  ASSERT_EQ(notes.indexes.jobs.size(), 1u);
  EXPECT_EQ(notes.indexes.jobs[0].position, 0);
  EXPECT_STREQ(notes.indexes.jobs[0].index.index_file_name, "NOTES.IDX");

  // The definitions each job holds: its own keys, and those of the lines before it.
  EXPECT_EQ(id.definitions[0].segments[1].segment_position, 10);
  EXPECT_EQ(id.definitions[1].segments[0].segment_position, 20);
  EXPECT_EQ(id.definitions[1].segments[0].segment_mode, 2);
  EXPECT_EQ(id.definitions[3].segments[0].segment_position, 0);  // CUSTNAME.IDX's comes later
  EXPECT_EQ(name.definitions[3].segments[0].segment_position, 20);
  EXPECT_EQ(name.definitions[3].key_data_file, 2);
  EXPECT_EQ(notes.indexes.jobs[0].definitions[5].key_data_file, 4);
  EXPECT_EQ(notes.indexes.jobs[0].definitions[0].segments[1].segment_position, 10);
  // The claims and the definitions are the tables the reader was given.
  EXPECT_EQ(r.file_number_taken[5], 1);
  EXPECT_EQ(r.file_number_taken[1], 0);  // a member's number is not claimed
  EXPECT_EQ(r.keys.by_number[5].key_data_file, 4);
}

// A member's number is not claimed, so a later index line may claim and define it again: the
// earlier job keeps the member's definition as it stood after the member's own line.
TEST_F(PlanTest, EachJobKeepsTheDefinitionsAsTheyStoodAfterItsLines) {
  ef::IndexLine a =
      test::index_line(1, "A.IDX", 4, {{0, 4, 0}}, 0, {test::member_line(2, {{4, 2, 0}})});
  const ef::ParameterFile p = test::parameter_file(
      6, 2,
      {test::data_file_line(0, "A.DAT", 20, {a}),
       test::data_file_line(3, "B.DAT", 20, {test::index_line(2, "B.IDX", 6, {{10, 6, 0}})})});
  open(ef::parameter_lines(p));
  start();
  reader->read_remaining_lines();
  ASSERT_FALSE(plan.failed()) << plan.failure.code;
  ASSERT_EQ(plan.groups.size(), 2u);
  const KeyDefinition& member = plan.groups[0].indexes.jobs[0].definitions[2];
  EXPECT_EQ(member.key_data_file, 0);
  EXPECT_EQ(member.segments[0].segment_position, 4);
  EXPECT_EQ(member.segments[0].segment_length, 2);
  EXPECT_EQ(member.segments[1].segment_position, -1);
  const KeyDefinition& again = plan.groups[1].indexes.jobs[0].definitions[2];
  EXPECT_EQ(again.key_data_file, 3);
  EXPECT_EQ(again.segments[0].segment_position, 10);
  EXPECT_EQ(again.segments[0].segment_length, 6);
  EXPECT_EQ(r.keys.by_number[2].segments[0].segment_position, 10);
}

// Each step reads the lines it names and stops at the byte that ends them: a data file's index
// lines are not read with its data file line, nor the next data file line with them.
TEST_F(PlanTest, EachStepReadsItsOwnLinesOnly) {
  const ef::ParameterLines lines = ef::parameter_lines(spine::sound_parameters());
  open(lines);
  // A number ends at the byte after it, the line break: it is read, and given back to the
  // next scan.
  start();
  EXPECT_EQ(counted.taken, offset_of(lines, spine::kCustLine));
  DataFileGroup* cust = reader->read_data_file_line();
  ASSERT_NE(cust, nullptr);
  EXPECT_EQ(counted.taken, offset_of(lines, spine::kCustIndexLine));
  EXPECT_TRUE(cust->indexes.jobs.empty());
  reader->read_index_lines(*cust);
  EXPECT_EQ(counted.taken, offset_of(lines, spine::kNotesLine));
  EXPECT_EQ(cust->indexes.jobs.size(), 2u);
  DataFileGroup* notes = reader->read_data_file_line();
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(counted.taken, offset_of(lines, spine::kNotesIndexLine));
  reader->read_index_lines(*notes);
  EXPECT_EQ(counted.taken, text.size());
  // The start-up line's count is reached: nothing more is read.
  EXPECT_EQ(reader->read_data_file_line(), nullptr);
  EXPECT_EQ(counted.taken, text.size());
  EXPECT_EQ(plan.groups.size(), 2u);
}

struct RefusalCase {
  const char* what;
  std::function<void(ef::ParameterLines&)> change;
  Status code;
  std::int16_t file;
  std::size_t groups;  // in the plan
  bool data_line_failed;
  std::size_t jobs;  // of the last group
  bool index_line_failed;
  bool member_line_failed;
};

auto set(int line, int field, const std::string& value) {
  return [=](ef::ParameterLines& l) {
    l[static_cast<std::size_t>(line)][static_cast<std::size_t>(field)] = value;
  };
}

const RefusalCase kRefusals[] = {
    // The number as held: the previous data file line's, with its other fields.
    {"data file number not a number", set(spine::kNotesLine, 0, "X"), DATA_LINE_ERR, 2, 2, true, 0,
     false, false},
    {"7 keys", set(spine::kNotesLine, 5, "7"), TOO_MANY_KEYS_ERR, 4, 2, true, 0, false, false},
    {"first data file number = file count", set(spine::kCustLine, 0, "6"), FILE_NUMBER_RANGE_ERR, 6,
     1, true, 0, false, false},
    {"index line incomplete (j = 2)", set(spine::kCustNameLine, 2, "twelve"), INDEX_LINE_ERR, 2, 1,
     false, 1, true, false},
    {"index key = file count", set(spine::kNotesIndexLine, 0, "6"), FILE_NUMBER_RANGE_ERR, 6, 2,
     false, 0, true, false},
    {"segment lengths do not add up", set(spine::kCustNameLine + 1, 1, "11"), SEGMENT_LENGTH_ERR, 3,
     1, false, 1, true, false},
    {"member key number n + 2", set(spine::kCustMemberLine, 0, "2"), MEMBER_KEY_NUMBER_ERR, 1, 1,
     false, 1, false, true},
    {"member segment line incomplete", set(spine::kCustMemberLine + 1, 2, "x"), SEGMENT_LINE_ERR, 1,
     1, false, 1, false, true},
};

TEST_F(PlanTest, ARefusedLineIsRecordedWhereItWasRefusedAndEndsThePlan) {
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(c.what);
    test::FakePlatform fake;
    CountingPlatform counting{fake};
    Engine fresh{fake};
    NodePool fresh_pool{fresh};
    RebuildContext tables;
    ParameterPlan got;
    ef::ParameterLines lines = ef::parameter_lines(spine::sound_parameters());
    c.change(lines);
    const std::string t = ef::render(lines);
    fake.files["P"] = test::FakePlatform::Bytes(t.begin(), t.end());
    ParameterStream s{counting, fake.open_text("P")};
    ParameterPlanReader read(fresh, tables, s, got);
    ASSERT_EQ(read.read_start_line(), kOk);
    ASSERT_EQ(start_engine_and_pool(fresh_pool, 6, got.file_numbers(), 2), kOk);
    read.read_remaining_lines();

    ASSERT_TRUE(got.failed());
    EXPECT_EQ(got.failure.code, c.code);
    EXPECT_EQ(got.failure.file, c.file);
    EXPECT_EQ(fresh.errors.parameter_error, c.code);
    EXPECT_EQ(fresh.errors.parameter_error_file, c.file);
    ASSERT_EQ(got.groups.size(), c.groups);
    const DataFileGroup& last = got.groups.back();
    EXPECT_EQ(last.position, static_cast<std::int16_t>(c.groups - 1));
    EXPECT_EQ(last.line_failed, c.data_line_failed);
    EXPECT_EQ(last.indexes.jobs.size(), c.jobs);
    EXPECT_EQ(last.indexes.index_line_failed, c.index_line_failed);
    EXPECT_EQ(last.indexes.line_failed(), c.index_line_failed || c.member_line_failed);
    if (c.jobs > 0) {
      EXPECT_EQ(last.indexes.jobs.back().member_line_failed, c.member_line_failed);
    }
    for (std::size_t g = 0; g + 1 < got.groups.size(); ++g) {
      EXPECT_FALSE(got.groups[g].line_failed);
      EXPECT_FALSE(got.groups[g].indexes.line_failed());
    }
    // Nothing after the refused line is read, however the reader is asked.
    const std::size_t taken = counting.taken;
    EXPECT_EQ(read.read_data_file_line(), nullptr);
    read.read_remaining_lines();
    EXPECT_EQ(counting.taken, taken);
    EXPECT_EQ(got.groups.size(), c.groups);
  }
}

TEST_F(PlanTest, ADataFileLineRefusedBeforeItsFirstFieldHoldsThePreviousLinesFields) {
  ef::ParameterLines lines = ef::parameter_lines(spine::sound_parameters());
  lines[spine::kNotesLine][0] = "X";
  open(lines);
  start();
  reader->read_remaining_lines();
  ASSERT_EQ(plan.groups.size(), 2u);
  EXPECT_EQ(plan.groups[1].data.data_file_number, 2);
  EXPECT_STREQ(plan.groups[1].data.data_file_name, "CUST.DAT");
  EXPECT_EQ(plan.groups[1].position, 1);
}

TEST_F(PlanTest, ARefusedStartUpLineReadsNothingMore) {
  const struct {
    ef::ParameterLines lines;
    Status code;
  } cases[] = {
      {{{"6", "4", "2"}}, START_LINE_ERR},
      {{{"6", "39", "2", "2"}, {"2", "CUST.DAT", "64", "1024", "0", "0"}}, TOO_MANY_FILES_ERR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    test::FakePlatform fake;
    Engine fresh{fake};
    ParameterTables tables;
    ParameterPlan got;
    const std::string t = ef::render(c.lines);
    fake.files["P"] = test::FakePlatform::Bytes(t.begin(), t.end());
    CountingPlatform counting{fake};
    ParameterStream s{counting, fake.open_text("P")};
    ParameterPlanReader read(fresh, tables, s, got);
    EXPECT_EQ(read.read_start_line(), c.code);
    EXPECT_EQ(got.failure.code, c.code);
    EXPECT_EQ(got.failure.file, 0);
    EXPECT_EQ(fresh.errors.parameter_error, c.code);
    const std::size_t taken = counting.taken;
    EXPECT_EQ(read.read_data_file_line(), nullptr);
    EXPECT_EQ(counting.taken, taken);
    EXPECT_TRUE(got.groups.empty());
  }
}

}  // namespace
}  // namespace qv
