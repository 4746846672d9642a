// tests/salvage/salvage_e2e_test.cc: the two files the rebuild cannot repair, end to end, and
// the program's arguments and refusals. A variable-length file with a damaged mark inside its
// data stops every rebuild with 123: the built qvault-salvage copies it into a fresh directory
// (its whole output compared), qvault-rebuild repairs the copy there and qvault-check finds it
// consistent. A read error in mid-file stops every rebuild with 36: the same, in process, with
// the unreadable sector of the in-memory platform.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/salvage/salvage_fixture.h"

namespace qv::salvage::test {
namespace {

using qv::test::FakePlatform;
using qv::test::ProgramResult;
using qv::test::TempDir;

ProgramResult run_salvage_binary(const TempDir& dir, const std::vector<std::string>& args) {
  return qv::test::run_binary(QVAULT_SALVAGE_BINARY, dir, args);
}

// Fifty records of 100 bytes behind marks at 256 + 106 i; the mark of record 20 is damaged.
constexpr std::uint32_t kDamagedMark = 256 + 106 * 20;

Bytes damaged_variable_file() {
  enginefile::VariableFile v;
  v.header = enginefile::variable_data_header(256, kFixedPart);
  for (int i = 0; i < 50; ++i) {
    Bytes r(100);
    for (std::size_t k = 0; k < r.size(); ++k) r[k] = static_cast<std::uint8_t>('a' + (k + i) % 26);
    v.areas.push_back(enginefile::record_area(r));
  }
  v.fill_bytes = 300;
  Bytes file = enginefile::build_variable_file(v);
  for (int i = 0; i < 6; ++i) file[kDamagedMark + i] = 0x11;
  return file;
}

TEST(SalvageEndToEnd, AVariableFileTheRebuildRefusesIsSalvagedRebuiltAndConsistent) {
  TempDir in;
  TempDir out;
  const Bytes file = damaged_variable_file();
  in.write(kData, file);
  in.write_text(kPar, parameter_text(true, kFixedPart));

  const std::string refused = qv::test::run_rebuild_output(in, {kPar});
  EXPECT_TRUE(refused.ends_with(qv::test::run_verdict(123, 0))) << refused;
  EXPECT_EQ(in.read(kData).size(), file.size());

  in.write(kData, file);  // the refused rebuild left the flag; start from the damaged file
  in.write_text(kPar, parameter_text(true, kFixedPart));
  const ProgramResult got = run_salvage_binary(in, {kPar, out.path()});
  ASSERT_TRUE(got.exited);
  EXPECT_EQ(got.exit_status, kStatusLeftOut);
  EXPECT_EQ(got.errors, "");
  const std::string o = out.path();
  EXPECT_EQ(got.output,
            "D.DAT: variable-length data file, 49 records salvaged, 1 range left out (106 "
            "bytes).\n"
            "  left out: offset 2376, 106 bytes, damaged marks\n"
            "  lost and found: " + o + "/D.DAT.lost (1 piece, 106 bytes)\n"
            "qvault-salvage: 1 data file salvaged into " + o + ", 1 range left out (106 bytes). "
            "Next: cd " + o + " && qvault-rebuild P.PAR (it rescans every salvaged file, repairs "
            "headers, chains and free space, and re-creates every index).\n");
  EXPECT_EQ(in.read(kData), file) << "the salvage wrote to its input";
  EXPECT_EQ(out.list(),
            (std::vector<std::string>{"D.DAT", "D.DAT.lost", "P.PAR", "qvault-salvage.manifest"}));
  EXPECT_EQ(out.read_text("qvault-salvage.manifest"),
            "qvault-salvage manifest 1\nparameter P.PAR\nfile D.DAT\nfile D.DAT.lost\n");

  const std::string repaired = qv::test::run_rebuild_output(out, {kPar});
  EXPECT_TRUE(repaired.ends_with(qv::test::run_verdict())) << repaired;
  EXPECT_TRUE(qv::test::check_consistent(out, {kPar}));
}

TEST(SalvageEndToEnd, AReadErrorInMidFileIsSalvagedRebuiltAndConsistent) {
  enginefile::FixedFile f;
  f.header = enginefile::fixed_data_header(kFixedLength);
  for (int i = 0; i < 2000; ++i) {
    f.records.push_back(enginefile::text_record("record " + std::to_string(i), kFixedLength));
  }
  FakePlatform fake(Files{{kPar, text_bytes(parameter_text(false, kFixedLength))},
                          {kData, enginefile::build_fixed_file(f)}});
  qv::test::UnreadablePlatform os(fake);
  os.fail_sector(kData, 50);  // bytes 25600-26111, slots 636 to 648

  {
    FakePlatform copy(fake.files);
    qv::test::UnreadablePlatform failing(copy);
    failing.fail_sector(kData, 50);
    (void)qv::test::run_in_process(failing, {kPar});
    EXPECT_TRUE(copy.console.ends_with(qv::test::run_verdict(36, 0))) << copy.console;
  }
  const Salvaged s = salvage(os);
  EXPECT_EQ(s.report.status, kStatusLeftOut);
  EXPECT_EQ(s.report.files.at(0).records, 2000u - 13u);
  EXPECT_TRUE(rebuilds_consistent(s.out));
}

TEST(SalvageEndToEnd, JsonReportAndTheOnlyOption) {
  TempDir in;
  TempDir out;
  in.write(kData, damaged_variable_file());
  in.write_text(kPar, parameter_text(true, kFixedPart));
  const ProgramResult got = run_salvage_binary(in, {"--json", "--only", kData, kPar, out.path()});
  ASSERT_TRUE(got.exited);
  EXPECT_EQ(got.exit_status, kStatusLeftOut);
  const nlohmann::json doc = nlohmann::json::parse(got.output);
  EXPECT_EQ(doc["status"], 1);
  EXPECT_EQ(doc["files"][0]["records"], 49);
  EXPECT_EQ(doc["files"][0]["left_out"][0]["offset"], kDamagedMark);
  EXPECT_EQ(doc["files"][0]["left_out"][0]["why"], "damaged-marks");
  EXPECT_EQ(doc["files"][0]["lost_and_found"]["bytes"], 106);
}

struct Refusal {
  const char* name;
  std::vector<std::string> args;  // "IN" stands for the input directory itself
  std::string errors;
};

TEST(SalvageEndToEnd, RefusesWithStatusTwo) {
  const Refusal kRefusals[] = {
      {"no output directory",
       {kPar},
       "qvault-salvage: give a parameter file and an output directory\n"
       "Usage: qvault-salvage [--json] [--replace] [--only DATA-FILE]... PARAMETER-FILE "
       "OUTPUT-DIRECTORY\n"},
      {"unknown option",
       {"--fast", kPar, "o"},
       "qvault-salvage: unknown or incomplete option '--fast'\n"
       "Usage: qvault-salvage [--json] [--replace] [--only DATA-FILE]... PARAMETER-FILE "
       "OUTPUT-DIRECTORY\n"},
      {"the input's own directory",
       {kPar, "."},
       "qvault-salvage: cannot salvage: the output directory . holds the input files; name "
       "another directory\n"},
      {"the input's directory by another name", {kPar, "IN"}, ""},
      {"a data file not in the parameter file",
       {"--only", "X.DAT", kPar, "o"},
       "qvault-salvage: cannot salvage: X.DAT is not a data file of the parameter file P.PAR\n"},
      {"a missing parameter file",
       {"NONE.PAR", "o"},
       "qvault-salvage: cannot salvage: parameter file NONE.PAR: Error Code 102  File 0 (the "
       "parameter file cannot be opened)\n"},
  };
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    TempDir in;
    const Bytes file = damaged_variable_file();
    in.write(kData, file);
    in.write_text(kPar, parameter_text(true, kFixedPart));
    std::vector<std::string> args = r.args;
    for (std::string& a : args) {
      if (a == "IN") a = in.path() + "/";
    }
    const ProgramResult got = run_salvage_binary(in, args);
    ASSERT_TRUE(got.exited);
    EXPECT_EQ(got.exit_status, kStatusCannotRun);
    if (!r.errors.empty()) {
      EXPECT_EQ(got.errors, r.errors);
    }
    EXPECT_NE(got.errors, "");
    EXPECT_EQ(got.output, "");
    EXPECT_EQ(in.read(kData), file);
    EXPECT_EQ(in.list(), (std::vector<std::string>{kData, kPar}));
  }
}

}  // namespace
}  // namespace qv::salvage::test
