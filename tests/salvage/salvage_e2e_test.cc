// tests/salvage/salvage_e2e_test.cc: the two files the rebuild cannot repair, end to end, and
// the program's arguments and refusals. A variable-length file with a damaged mark inside its
// data stops every rebuild with 123: the built qvault-salvage copies it into a fresh directory
// (its whole output compared), qvault-rebuild repairs the copy there and qvault-check finds it
// consistent. A read error in mid-file stops every rebuild with 36: the same, in process, with
// the unreadable sector of the in-memory platform.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/salvage/salvage_fixture.h"
#include "tests/support/run_as_user.h"
#include "tools/salvage/posix_output.h"

namespace qv::salvage::test {
namespace {

using qv::test::FakePlatform;
using qv::test::ProgramResult;
using qv::test::TempDir;

// The tests name their files relative to `dir`, so the binary must run with `dir` as its working
// directory; the refusal of "." as an output directory depends on this too.
ProgramResult run_salvage_binary(const TempDir& dir, const std::vector<std::string>& args) {
  return qv::test::run_binary(QVAULT_SALVAGE_BINARY, dir, args);
}

// Fifty records of 100 bytes behind marks at 256 + 106 i; the mark of record 20 is damaged.
constexpr std::uint32_t kDamagedMark = 256 + 106 * 20;

// Each area takes 106 bytes, a 6-byte mark and 100 bytes of data, so the areas end at 256 + 50 *
// 106 = 5556 and the 300 fill bytes follow. The fill is no data, and the expected reports do not
// count it as left out.
Bytes damaged_variable_file() {
  enginefile::VariableFile v;
  v.header = enginefile::variable_data_header(256, kFixedPart);
  for (int i = 0; i < 50; ++i) {
    Bytes r(100);
    // The letters shift by one per record, so neighbours differ and a record copied to its
    // neighbour's place would show up.
    for (std::size_t k = 0; k < r.size(); ++k) r[k] = static_cast<std::uint8_t>('a' + (k + i) % 26);
    v.areas.push_back(enginefile::record_area(r));
  }
  v.fill_bytes = 300;
  Bytes file = enginefile::build_variable_file(v);
  // All six bytes go: the mark, the area length and the used length. Nothing at 2376 then says
  // that the next area starts at 2482, so the walk has to find that place itself.
  for (int i = 0; i < 6; ++i) file[kDamagedMark + i] = 0x11;
  return file;
}

TEST(SalvageEndToEnd, AVariableFileTheRebuildRefusesIsSalvagedRebuiltAndConsistent) {
  TempDir in;
  TempDir out;
  const Bytes file = damaged_variable_file();
  in.write(kData, file);
  in.write_text(kPar, parameter_text(true, kFixedPart));

  const std::string refused = qv::test::run_rebuild_output(
      in, {kPar},
      "qvault-rebuild: cannot read D.DAT (file 0): a record mark is damaged, or a record "
      "runs past the end of the file. Copy every readable record into a new directory with "
      "qvault-salvage P.PAR D.DAT.salvaged, then run qvault-rebuild P.PAR there.\n");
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
    // The refused rebuild runs on its own copy of the files, so whatever it writes cannot reach
    // `fake`, which the salvage reads afterwards. The bad sector belongs to the wrapper and has to
    // be set again.
    FakePlatform copy(fake.files);
    qv::test::UnreadablePlatform failing(copy);
    failing.fail_sector(kData, 50);
    (void)qv::test::run_in_process(failing, {kPar});
    EXPECT_TRUE(copy.console.ends_with(qv::test::run_verdict(36, 0))) << copy.console;
  }
  const Salvaged s = salvage(os);
  EXPECT_EQ(s.report.status, kStatusLeftOut);
  // Slot s starts at 160 + 40 s. Slot 636 starts exactly at 25600; slot 648 covers 26080 to 26119
  // and so runs past the sector's last byte, 26111. One unreadable byte costs the whole slot,
  // hence 13 and not 512 / 40 = 12.8.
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
  // The parse throws on any text before or after the document, so this also checks that nothing
  // else goes to standard output.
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
  // Compared in full; when empty, the test only requires that some message appears.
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

// The command line is read as the other two programs read theirs: -h and -V beside --help and
// --version, and options after the operands as before them (up to "--").
TEST(SalvageEndToEnd, ReadsItsCommandLineAsTheOtherProgramsDo) {
  TempDir in;
  in.write(kData, damaged_variable_file());
  in.write_text(kPar, parameter_text(true, kFixedPart));
  const ProgramResult help = run_salvage_binary(in, {"--help"});
  const ProgramResult version = run_salvage_binary(in, {"--version"});
  ASSERT_EQ(help.exit_status, 0);
  ASSERT_EQ(version.exit_status, 0);
  for (const auto& [given, want] : {std::pair{"-h", &help}, std::pair{"-V", &version}}) {
    SCOPED_TRACE(given);
    const ProgramResult got = run_salvage_binary(in, {given});
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.output, want->output);
    EXPECT_EQ(got.errors, "");
  }
  TempDir before;
  TempDir after;
  const ProgramResult first = run_salvage_binary(in, {"--json", kPar, before.path()});
  const ProgramResult last = run_salvage_binary(in, {kPar, after.path(), "--json"});
  EXPECT_EQ(first.exit_status, kStatusLeftOut);
  EXPECT_EQ(last.exit_status, first.exit_status);
  auto without_directory = [](std::string text, const std::string& directory) {
    for (std::size_t at; (at = text.find(directory)) != std::string::npos;) {
      text.replace(at, directory.size(), "OUT");
    }
    return text;
  };
  EXPECT_EQ(without_directory(last.output, after.path()),
            without_directory(first.output, before.path()));
  EXPECT_EQ(after.read(kData), before.read(kData));
}

// Each output file takes the owner, group and permission bits of its input: the data file and
// its lost-and-found file those of the damaged file, the copy of the parameter file those of
// the parameter file.
TEST(SalvageEndToEnd, OutputsKeepTheirInputsOwners) {
  if (!qv::test::running_as_root()) GTEST_SKIP() << "giving files to another user takes root";
  using qv::test::Ownership;
  TempDir in;
  TempDir out;
  in.write(kData, damaged_variable_file());
  in.write_text(kPar, parameter_text(true, kFixedPart));
  qv::test::give_to(in.file(kData), 12345, 12346, 0664);
  qv::test::give_to(in.file(kPar), 12347, 12348, 0640);
  const ProgramResult got = run_salvage_binary(in, {kPar, out.path()});
  EXPECT_EQ(got.exit_status, kStatusLeftOut);
  EXPECT_EQ(got.errors, "");
  EXPECT_EQ(qv::test::ownership_of(out.file(kData)), (Ownership{12345, 12346, 0664}));
  EXPECT_EQ(qv::test::ownership_of(out.file("D.DAT.lost")), (Ownership{12345, 12346, 0664}));
  EXPECT_EQ(qv::test::ownership_of(out.file(kPar)), (Ownership{12347, 12348, 0640}));
}

// An output directory that others may write: a symbolic link where the salvage writes a file
// (NAME.partial) or puts it in place (NAME) is refused before anything is written, as any file of
// those names is, and its target is left as it was. (A link planted there after that check is
// refused where the file is created: PosixOutputDirectoryLinks below.)
TEST(SalvageEndToEnd, ALinkWhereAnOutputGoesIsRefused) {
  const char* const kNames[] = {"D.DAT.partial", "D.DAT", "D.DAT.lost.partial", "P.PAR.partial"};
  for (const char* name : kNames) {
    for (const bool dangling : {false, true}) {
      SCOPED_TRACE(std::string(name) + (dangling ? ", dangling" : ", to a file"));
      TempDir in;
      TempDir out;
      TempDir elsewhere;
      const Bytes file = damaged_variable_file();
      in.write(kData, file);
      in.write_text(kPar, parameter_text(true, kFixedPart));
      if (!dangling) elsewhere.write_text("target", "another file\n");
      ASSERT_EQ(::symlink(elsewhere.file("target").c_str(), out.file(name).c_str()), 0);
      const ProgramResult got = run_salvage_binary(in, {kPar, out.path()});
      ASSERT_TRUE(got.exited);
      EXPECT_EQ(got.exit_status, kStatusCannotRun);
      EXPECT_EQ(got.errors, "qvault-salvage: cannot salvage: " + out.file(name) +
                                " already exists and is no file of an earlier salvage; move it "
                                "away or name another directory\n");
      EXPECT_EQ(got.output, "");
      if (dangling) {
        EXPECT_TRUE(elsewhere.list().empty()) << "a file was created through the link";
      } else {
        EXPECT_EQ(elsewhere.read_text("target"), "another file\n");
      }
      struct stat st;
      EXPECT_EQ(::lstat(out.file(name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_FALSE(out.exists(kPar)) << "a failed salvage leaves no parameter file";
      EXPECT_EQ(in.read(kData), file);
    }
  }
}

// A NAME.partial that an interrupted salvage left, which could be a hard link to a file elsewhere:
// the salvage refuses it when no manifest of an earlier salvage claims it, and where the output
// directory creates the file, a leftover partial file is removed and made anew, never truncated
// and written.
TEST(SalvageEndToEnd, ALeftoverPartialFileIsReplacedNotWrittenThrough) {
  TempDir in;
  TempDir elsewhere;
  in.write(kData, damaged_variable_file());
  in.write_text(kPar, parameter_text(true, kFixedPart));
  elsewhere.write_text("target", "another file\n");

  TempDir unclaimed;
  ASSERT_EQ(::link(elsewhere.file("target").c_str(), unclaimed.file("D.DAT.partial").c_str()), 0);
  const ProgramResult got = run_salvage_binary(in, {kPar, unclaimed.path()});
  EXPECT_EQ(got.exit_status, kStatusCannotRun);
  EXPECT_EQ(got.errors, "qvault-salvage: cannot salvage: " + unclaimed.file("D.DAT.partial") +
                            " already exists and is no file of an earlier salvage; move it away "
                            "or name another directory\n");
  EXPECT_EQ(elsewhere.read_text("target"), "another file\n");

  TempDir out;
  ASSERT_EQ(::link(elsewhere.file("target").c_str(), out.file("D.DAT.partial").c_str()), 0);
  PosixOutputDirectory directory(out.path());
  const int id = directory.create("D.DAT");
  ASSERT_GE(id, 0) << directory.last_error();
  const std::uint8_t bytes[] = {'n', 'e', 'w'};
  ASSERT_TRUE(directory.write(id, 0, bytes, sizeof bytes));
  ASSERT_TRUE(directory.commit(id));
  EXPECT_EQ(elsewhere.read_text("target"), "another file\n");
  EXPECT_EQ(out.read_text("D.DAT"), "new");
}

// A link planted where the salvage creates a file after its check of the names: the POSIX output
// directory refuses to create through it (NAME.partial) and never removes or follows it, and its
// target stays as it was.
TEST(PosixOutputDirectoryLinks, ALinkPlantedAtAPartialNameIsNeverWrittenThrough) {
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling" : "to a file");
    TempDir out;
    TempDir elsewhere;
    if (!dangling) elsewhere.write_text("target", "another file\n");
    ASSERT_EQ(::symlink(elsewhere.file("target").c_str(), out.file("D.DAT.partial").c_str()), 0);
    PosixOutputDirectory directory(out.path());
    ASSERT_TRUE(directory.ok());
    EXPECT_LT(directory.create("D.DAT"), 0);
    EXPECT_EQ(
        directory.last_error(),
        out.file("D.DAT.partial") + " is a symbolic link, and no file is written through one");
    if (dangling) {
      EXPECT_TRUE(elsewhere.list().empty()) << "a file was created through the link";
    } else {
      EXPECT_EQ(elsewhere.read_text("target"), "another file\n");
    }
    struct stat st;
    EXPECT_EQ(::lstat(out.file("D.DAT.partial").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

// The in-memory output directory handed to salvage_main, which owns what its opener gives.
class LentOutput final : public OutputDirectory {
 public:
  explicit LentOutput(MemoryOutputDirectory& to) : to_(to) {}
  std::string path() const override { return to_.path(); }
  std::optional<FileIdentity> directory_identity() override { return to_.directory_identity(); }
  std::optional<FileIdentity> identity_of(const std::string& n) override {
    return to_.identity_of(n);
  }
  bool exists(const std::string& n) override { return to_.exists(n); }
  std::optional<std::string> read_small(const std::string& n, std::size_t limit) override {
    return to_.read_small(n, limit);
  }
  std::optional<FileIdentity> identity_of_directory(const std::string& p) override {
    return to_.identity_of_directory(p);
  }
  bool prepare() override { return to_.prepare(); }
  int create(const std::string& n) override { return to_.create(n); }
  bool set_owner(int id, const FileOwner& o) override { return to_.set_owner(id, o); }
  bool write(int id, std::uint64_t at, const std::uint8_t* b, std::size_t n) override {
    return to_.write(id, at, b, n);
  }
  bool commit(int id) override { return to_.commit(id); }
  void abandon(int id) override { to_.abandon(id); }
  bool remove(const std::string& n) override { return to_.remove(n); }
  bool sync() override { return to_.sync(); }
  std::string last_error() const override { return to_.last_error(); }

 private:
  MemoryOutputDirectory& to_;
};

// An output that cannot be given its input's owner is one line on standard error; the report,
// the status and every byte are as without the failure.
TEST(SalvageEndToEnd, AnOwnerThatCannotBeGivenIsOneLine) {
  const Files input = {{kPar, text_bytes(parameter_text(true, kFixedPart))},
                       {kData, damaged_variable_file()}};
  const std::map<std::string, FileOwner> owners = {{kData, {12345, 12346, 0664}},
                                                   {kPar, {12347, 12348, 0640}}};
  const char* argv[] = {"qvault-salvage", kPar, "out"};
  auto run = [&](MemoryOutputDirectory& out) {
    FakePlatform os(input);
    os.owners = owners;
    return salvage_main(
        os,
        [&](const std::string&, std::string&) -> std::unique_ptr<OutputDirectory> {
          return std::make_unique<LentOutput>(out);
        },
        3, argv);
  };
  MemoryOutputDirectory clean_out;
  const Outcome clean = run(clean_out);
  ASSERT_EQ(clean.status, kStatusLeftOut);
  ASSERT_EQ(clean.err, "");
  const std::map<std::string, FileOwner> given = {
      {kData, owners.at(kData)}, {"D.DAT.lost", owners.at(kData)}, {kPar, owners.at(kPar)}};
  EXPECT_EQ(clean_out.owners, given);
  const struct {
    const char* output;
    const char* line;
  } kFailures[] = {
      {kData, "out/D.DAT could not be given the owner 12345, group 12346 and mode 0664 of D.DAT"},
      {"D.DAT.lost",
       "out/D.DAT.lost could not be given the owner 12345, group 12346 and mode 0664 of D.DAT"},
      {kPar, "out/P.PAR could not be given the owner 12347, group 12348 and mode 0640 of P.PAR"},
  };
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    MemoryOutputDirectory out;
    out.fail_set_owner_at = n;
    const Outcome got = run(out);
    EXPECT_EQ(got.status, clean.status);
    EXPECT_EQ(got.out, clean.out);
    EXPECT_EQ(got.err, std::string("qvault-salvage: ") + kFailures[n - 1].line +
                           "; it stays readable and writable by this run's user alone\n");
    EXPECT_EQ(out.files, clean_out.files);
    std::map<std::string, FileOwner> expected = given;
    expected.erase(kFailures[n - 1].output);
    EXPECT_EQ(out.owners, expected);
  }
}

}  // namespace
}  // namespace qv::salvage::test
