// tests/salvage/salvage_output_test.cc: the salvage writes over nothing it did not make. A file
// under one of its names is refused before anything is written, with the file named; an earlier
// salvage's output (claimed by its manifest) is replaced only with --replace; and a replacement
// that fails at any write, commit or removal never leaves a parameter file beside data files of
// another run, nor a file that no manifest claims. In process (output in memory) and with the
// built program in real directories (temporary names, links).
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/salvage/salvage_fixture.h"
#include "tools/salvage/manifest.h"

namespace qv::salvage::test {
namespace {

using qv::test::FakePlatform;
using qv::test::ProgramResult;
using qv::test::TempDir;

constexpr const char* kOtherPar = "Q.PAR";
constexpr const char* kUnrelated = "README";  // a file of the output directory nobody names

Bytes precious() { return text_bytes("precious"); }

// A fixed-length data file of 30 records whose text carries `tag`, so that the files of two
// salvages differ, and its parameter file under `parameter_name`.
Files input_set(const std::string& tag, const std::string& parameter_name = kPar) {
  enginefile::FixedFile f;
  f.header = enginefile::fixed_data_header(kFixedLength);
  for (int i = 0; i < 30; ++i) {
    f.records.push_back(enginefile::text_record(tag + " " + std::to_string(i), kFixedLength));
  }
  return Files{{parameter_name, text_bytes(parameter_text(false, kFixedLength))},
               {kData, enginefile::build_fixed_file(f)}};
}

Report salvage_into(const Files& input, MemoryOutputDirectory& out, bool replace,
                    const std::string& parameter_name = kPar) {
  FakePlatform os(input);
  Options options;
  options.parameter_file = parameter_name;
  options.output_directory = out.path();
  options.replace = replace;
  Report report = run_salvage(os, out, options);
  EXPECT_EQ(out.partial_count(), 0u) << "a file was left half-written";
  return report;
}

// What a salvage of `input` puts into an empty directory.
Files fresh_output(const Files& input, const std::string& parameter_name = kPar) {
  MemoryOutputDirectory out;
  const Report r = salvage_into(input, out, false, parameter_name);
  EXPECT_EQ(r.status, kStatusComplete) << r.error;
  return out.files;
}

Files with(Files files, const std::string& name, const Bytes& bytes) {
  files[name] = bytes;
  return files;
}

// The earlier salvage's output, as the first salvage of set "A" leaves it, beside a file that is
// nobody's.
Files earlier_output() { return with(fresh_output(input_set("A")), kUnrelated, precious()); }

std::string manifest_of(const Files& files) {
  const Bytes& m = files.at(kManifestName);
  return std::string(m.begin(), m.end());
}

struct Refusal {
  const char* name;
  Files before;  // the output directory
  bool replace;
  std::string error;
};

const std::string kForeign =
    " already exists and is no file of an earlier salvage; move it away or name another "
    "directory";
const std::string kEarlier =
    " is a file of an earlier salvage; give --replace to replace that salvage's output, or name "
    "another directory";

std::vector<Refusal> refusals() {
  const Files earlier = earlier_output();
  std::string unlisted = manifest_of(earlier);
  unlisted.erase(unlisted.find("file D.DAT.lost\n"));
  std::string cut = manifest_of(earlier);
  cut.pop_back();
  const Files only_manifest = {{kManifestName, text_bytes("qvault-salvage manifest 1\n"
                                                          "parameter O.PAR\nfile E.DAT\n")}};
  return {
      {"a data file", {{kData, precious()}}, false, "out/D.DAT" + kForeign},
      {"a data file, with --replace", {{kData, precious()}}, true, "out/D.DAT" + kForeign},
      {"a lost-and-found file", {{"D.DAT.lost", precious()}}, true, "out/D.DAT.lost" + kForeign},
      {"the parameter file", {{kPar, precious()}}, true, "out/P.PAR" + kForeign},
      {"a temporary name", {{"D.DAT.partial", precious()}}, true, "out/D.DAT.partial" + kForeign},
      {"the manifest's name",
       {{kManifestName, precious()}},
       true,
       "out/qvault-salvage.manifest" + kForeign},
      {"an earlier salvage's output, without --replace", earlier, false, "out/D.DAT" + kEarlier},
      {"another salvage's manifest, without --replace", only_manifest, false,
       "out/qvault-salvage.manifest" + kEarlier},
      {"an earlier output whose manifest does not list a file",
       with(earlier, kManifestName, text_bytes(unlisted)), true, "out/D.DAT.lost" + kForeign},
      {"an earlier output whose manifest is cut short",
       with(earlier, kManifestName, text_bytes(cut)), true, "out/D.DAT" + kForeign},
  };
}

// Each refusal comes before anything is written, created or removed in the output.
TEST(SalvageOutput, AFileItDidNotMakeIsRefusedBeforeAnythingIsWritten) {
  for (const Refusal& r : refusals()) {
    SCOPED_TRACE(r.name);
    MemoryOutputDirectory out;
    out.files = r.before;
    const Report report = salvage_into(input_set("B"), out, r.replace);
    EXPECT_EQ(report.status, kStatusCannotRun);
    EXPECT_EQ(report.error, r.error);
    EXPECT_EQ(out.files, r.before);
    EXPECT_EQ(out.writes + out.commits + out.removes + out.syncs, 0);
  }
}

// Every moment of a salvage into `start` (each change of the directory, and the end of a failed
// run) shows either a complete output or no parameter file: a directory that holds one is the
// earlier output as it was or the new output whole. And every file but the unrelated one is
// claimed by the manifest beside it, so that --replace can take over what a failure left.
::testing::AssertionResult fit_moment(const Files& files, const Files& start, const Files& end) {
  if ((files.count(kPar) != 0 || files.count(kOtherPar) != 0) && files != start && files != end) {
    return ::testing::AssertionFailure() << "a parameter file beside files of another run";
  }
  std::optional<Manifest> manifest;
  if (files.count(kManifestName) != 0) manifest = parse_manifest(manifest_of(files));
  for (const auto& [name, bytes] : files) {
    if (name == kUnrelated || name == kManifestName) continue;
    const bool claimed =
        manifest && (name == manifest->parameter_file ||
                     std::count(manifest->files.begin(), manifest->files.end(), name) != 0);
    if (!claimed) return ::testing::AssertionFailure() << name << " is claimed by no manifest";
  }
  return ::testing::AssertionSuccess();
}

struct Replacement {
  const char* name;
  Files start;
  std::string parameter_name;  // of the second salvage
};

// The salvage of set "B" with --replace, failing at every write, commit and removal in turn.
// After each failure the directory is fit (above), and the next salvage with --replace puts the
// whole new output in place, beside the unrelated file, which nothing touches.
TEST(SalvageOutput, AReplacementThatFailsAtAnyStepLeavesNoParameterFileBesideAnotherRunsFiles) {
  const Replacement kReplacements[] = {
      {"into a directory holding an unrelated file", {{kUnrelated, precious()}}, kPar},
      {"over an earlier salvage", earlier_output(), kPar},
      {"over an earlier salvage of another parameter file", earlier_output(), kOtherPar},
  };
  for (const Replacement& c : kReplacements) {
    SCOPED_TRACE(c.name);
    const Files input = input_set("B", c.parameter_name);
    const Files end = with(fresh_output(input, c.parameter_name), kUnrelated, precious());
    for (int kind = 0; kind < 3; ++kind) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE((kind == 0   ? "write "
                      : kind == 1 ? "commit "
                                  : "removal ") +
                     std::to_string(n));
        MemoryOutputDirectory out;
        out.files = c.start;
        (kind == 0 ? out.fail_write_at : kind == 1 ? out.fail_commit_at : out.fail_remove_at) = n;
        out.on_change = [&](const MemoryOutputDirectory& d) {
          EXPECT_TRUE(fit_moment(d.files, c.start, end));
        };
        const Report failed = salvage_into(input, out, true, c.parameter_name);
        if ((kind == 0 ? out.writes : kind == 1 ? out.commits : out.removes) < n) {
          EXPECT_EQ(failed.status, kStatusComplete) << failed.error;
          EXPECT_EQ(out.files, end);  // ran past the last one
          break;
        }
        EXPECT_EQ(failed.status, kStatusCannotRun);
        EXPECT_TRUE(fit_moment(out.files, c.start, end));

        MemoryOutputDirectory again;
        again.files = out.files;
        const Report r = salvage_into(input, again, true, c.parameter_name);
        EXPECT_EQ(r.status, kStatusComplete) << r.error;
        EXPECT_EQ(again.files, end);
      }
    }
  }
}

// A second salvage whose data file cannot be read at all: the earlier output is gone, so that
// its parameter file does not stand beside what is left, and the manifest claims the rest.
TEST(SalvageOutput, AFailedSecondSalvageLeavesNoEarlierParameterFile) {
  MemoryOutputDirectory out;
  out.files = earlier_output();
  Files input = input_set("B", kOtherPar);
  input.erase(kData);
  const Report r = salvage_into(input, out, true, kOtherPar);
  EXPECT_EQ(r.status, kStatusCannotRun);
  EXPECT_EQ(r.error, "a data file could not be read at all; the output holds no parameter file");
  EXPECT_EQ(out.files,
            (Files{{kUnrelated, precious()},
                   {kManifestName, text_bytes("qvault-salvage manifest 1\nparameter Q.PAR\n"
                                              "file D.DAT\nfile D.DAT.lost\n")}}));
}

// Data file names that would make two outputs share a name (one's temporary name, or the
// manifest's) are refused before anything is written.
TEST(SalvageOutput, NamesThatWouldMeetAreRefused) {
  struct Case {
    std::vector<std::string> data_files;
    std::string error;
  };
  const Case kCases[] = {
      {{"qvault-salvage.manifest"},
       "two files of the output would have the name "
       "qvault-salvage.manifest"},
      {{"D.DAT", "D.DAT.partial"}, "two files of the output would have the name D.DAT.partial"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.data_files.back());
    enginefile::ParameterFile p;
    Files input;
    for (const std::string& name : c.data_files) {
      enginefile::DataFileLine d;
      d.number = static_cast<std::int32_t>(p.data_files.size());
      d.name = name;
      d.record_length = kFixedLength;
      p.data_files.push_back(d);
      input[name] = input_set("B").at(kData);
    }
    input[kPar] = text_bytes(enginefile::parameter_text(p));
    MemoryOutputDirectory out;
    const Report r = salvage_into(input, out, true);
    EXPECT_EQ(r.status, kStatusCannotRun);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(out.writes + out.commits + out.removes + out.syncs, 0);
  }
}

// What a manifest must be to claim anything: the exact first line, one parameter line, names
// without a directory.
TEST(SalvageOutput, OnlyAWellFormedManifestClaimsFiles) {
  const Manifest m{"P.PAR", {"D.DAT", "D.DAT.lost"}};
  const std::string good = manifest_text(m);
  ASSERT_TRUE(parse_manifest(good));
  EXPECT_EQ(parse_manifest(good)->files, m.files);
  EXPECT_EQ(parse_manifest(good)->parameter_file, m.parameter_file);
  const char* kNoManifest[] = {
      "",
      "qvault-salvage manifest 2\nparameter P.PAR\n",
      "qvault-salvage manifest 1\n",
      "qvault-salvage manifest 1\nparameter P.PAR\nparameter Q.PAR\n",
      "qvault-salvage manifest 1\nparameter P.PAR\nfile ../D.DAT\n",
      "qvault-salvage manifest 1\nparameter P.PAR\nfile ..\n",
      "qvault-salvage manifest 1\nparameter P.PAR\nfile \n",
      "qvault-salvage manifest 1\nparameter P.PAR\ndata D.DAT\n",
      "qvault-salvage manifest 1\nparameter P.PAR\nfile D.DAT",
  };
  for (const char* text : kNoManifest) EXPECT_FALSE(parse_manifest(text)) << text;
}

// With the built program: the files in the way are real files, a temporary name and a link to a
// file outside the directory; none is changed, and neither is the link's target.
TEST(SalvageOutputEndToEnd, RefusesFilesInTheWayAndNamesThem) {
  struct Case {
    const char* name;
    const char* in_the_way;  // nullptr: an earlier salvage's output
    bool link;
    std::string error;
  };
  const Case kCases[] = {
      {"a data file", "D.DAT", false, "D.DAT" + kForeign},
      {"a temporary name", "P.PAR.partial", false, "P.PAR.partial" + kForeign},
      {"a link to a file elsewhere", "D.DAT", true, "D.DAT" + kForeign},
      {"an earlier salvage's output, without --replace", nullptr, false, "D.DAT" + kEarlier},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir in;
    TempDir out;
    TempDir elsewhere;
    for (const auto& [name, bytes] : input_set("A")) in.write(name, bytes);
    out.write(kUnrelated, precious());
    if (c.in_the_way == nullptr) {
      const ProgramResult first =
          qv::test::run_binary(QVAULT_SALVAGE_BINARY, in, {kPar, out.path()});
      ASSERT_EQ(first.exit_status, kStatusComplete) << first.errors;
    } else if (c.link) {
      elsewhere.write("TARGET", precious());
      ASSERT_EQ(::symlink(elsewhere.file("TARGET").c_str(), out.file(c.in_the_way).c_str()), 0);
    } else {
      out.write(c.in_the_way, precious());
    }
    std::map<std::string, Bytes> before;
    for (const std::string& name : out.list()) before[name] = out.read(name);

    const ProgramResult got = qv::test::run_binary(QVAULT_SALVAGE_BINARY, in, {kPar, out.path()});
    ASSERT_TRUE(got.exited);
    EXPECT_EQ(got.exit_status, kStatusCannotRun);
    EXPECT_EQ(got.output, "");
    EXPECT_EQ(got.errors, "qvault-salvage: cannot salvage: " + out.path() + "/" + c.error + "\n");
    std::map<std::string, Bytes> after;
    for (const std::string& name : out.list()) after[name] = out.read(name);
    EXPECT_EQ(after, before);
    EXPECT_EQ(elsewhere.exists("TARGET"), c.link);
    if (c.link) {
      EXPECT_EQ(elsewhere.read("TARGET"), precious());
    }
  }
}

// --replace over an earlier salvage of other records: the output is what a salvage into an
// empty directory writes, the unrelated file stays, and the rebuild there makes a sound set.
TEST(SalvageOutputEndToEnd, ReplaceTakesOverAnEarlierSalvage) {
  TempDir in;
  TempDir out;
  TempDir fresh;
  for (const auto& [name, bytes] : input_set("A")) in.write(name, bytes);
  out.write(kUnrelated, precious());
  ASSERT_EQ(qv::test::run_binary(QVAULT_SALVAGE_BINARY, in, {kPar, out.path()}).exit_status,
            kStatusComplete);
  for (const auto& [name, bytes] : input_set("B")) in.write(name, bytes);

  const ProgramResult got =
      qv::test::run_binary(QVAULT_SALVAGE_BINARY, in, {"--replace", kPar, out.path()});
  ASSERT_TRUE(got.exited);
  EXPECT_EQ(got.exit_status, kStatusComplete) << got.errors;
  EXPECT_EQ(got.errors, "");
  ASSERT_EQ(qv::test::run_binary(QVAULT_SALVAGE_BINARY, in, {kPar, fresh.path()}).exit_status,
            kStatusComplete);
  std::vector<std::string> names = fresh.list();
  names.push_back(kUnrelated);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(out.list(), names);
  for (const std::string& name : fresh.list()) EXPECT_EQ(out.read(name), fresh.read(name)) << name;
  EXPECT_EQ(out.read(kUnrelated), precious());

  const std::string repaired = qv::test::run_rebuild_output(out, {kPar});
  EXPECT_TRUE(repaired.ends_with(qv::test::run_verdict())) << repaired;
  EXPECT_TRUE(qv::test::check_consistent(out, {kPar}));
}

}  // namespace
}  // namespace qv::salvage::test
