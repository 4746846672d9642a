// The run marker, in process: its name, its creation before the first change and its removal
// after the last sync, the refusals when it cannot be made durable, and a sweep of power losses
// that lose every write not yet synced.
#include "rebuild/run_marker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "btree/node_pool.h"
#include "files/engine.h"
#include "rebuild/rebuild_context.h"
#include "tests/reliability/scenario.h"

namespace qv::test::reliability {
namespace {

TEST(MarkerName, IsTheParameterFileNameWithTheSuffix) {
  const struct {
    std::string parameter_file;
    std::string marker;  // "" when refused
  } kCases[] = {
      {"TABLEDEF.DAT", "TABLEDEF.DAT.rebuilding"},
      {"data/PARAMS", "data/PARAMS.rebuilding"},
      {std::string(31, 'P'), std::string(31, 'P') + ".rebuilding"},  // 42 characters, not cut
      {std::string(32, 'P'), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.parameter_file);
    char marker[kMarkerNameSize];
    EXPECT_EQ(marker_name_of(c.parameter_file.c_str(), marker), !c.marker.empty());
    EXPECT_EQ(std::string(marker), c.marker);
    EXPECT_EQ(is_marker_name(c.parameter_file.c_str(), (c.parameter_file + ".rebuilding").c_str()),
              !c.marker.empty());
  }
  EXPECT_FALSE(is_marker_name("TABLEDEF.DAT", "TABLEDEF.DAT"));
  EXPECT_FALSE(is_marker_name("TABLEDEF.DAT", "TABLEDEF.DAT.rebuildin"));
}

// Which of the writes made since the last sync a power loss keeps. The disk holds each 512-byte
// sector whole, as it was after one of the writes to it since the sync, or as it was at the sync;
// which one, sector by sector and in no order, is up to the disk.
struct Kept {
  enum class Rule { kNone, kAll, kRandom, kOddSectors, kEvenSectors } rule = Rule::kNone;
  unsigned seed = 0;  // kRandom: each sector's version (or none) drawn from this seed
  std::string name() const {
    switch (rule) {
      case Rule::kNone:
        return "no unsynced sector";
      case Rule::kAll:
        return "every unsynced sector";
      case Rule::kRandom:
        return "random unsynced sectors, seed " + std::to_string(seed);
      case Rule::kOddSectors:
        return "the last version of each odd sector";
      case Rule::kEvenSectors:
        return "the last version of each even sector";
    }
    return "";
  }
};

// A platform that keeps, beside what the program sees, what would survive a power loss: a file's
// bytes as of its last sync, every version of each 512-byte sector written since, whether the
// file was created anew since, and the directory as of its last sync ("." opens as a directory).
// Any handle's sync makes its file durable, as fsync does.
class DurablePlatform : public FakePlatform {
 public:
  static constexpr std::size_t kSector = 512;

  explicit DurablePlatform(Files initial) : FakePlatform(initial), durable(initial) {
    for (const auto& [name, bytes] : initial) durable_names.insert(name);
  }

  Files durable;                        // bytes as of the last sync of each file
  std::set<std::string> durable_names;  // names as of the last sync of the directory
  int directory_syncs = 0;

  // What a power loss now would leave, keeping no write made since the last sync.
  Files after_power_loss() const { return after_power_loss(Kept{}); }

  // What a power loss now would leave, keeping the unsynced writes that `kept` picks.
  Files after_power_loss(const Kept& kept) const {
    std::mt19937 random(kept.seed);
    Files left;
    for (const std::string& name : durable_names) {
      auto it = durable.find(name);
      ef::Bytes bytes = it != durable.end() ? it->second : ef::Bytes{};
      const bool all = kept.rule == Kept::Rule::kAll;
      if (created_.count(name) != 0 &&
          (all || (kept.rule == Kept::Rule::kRandom && random() % 2 == 0))) {
        bytes.clear();
      }
      auto log = unsynced_.find(name);
      if (log != unsynced_.end()) {
        for (const auto& [sector, versions] : log->second) {
          const Version* chosen = pick(kept, sector, versions, random);
          if (chosen == nullptr) continue;
          const std::size_t start = sector * kSector;
          if (bytes.size() < start + chosen->bytes.size()) {
            bytes.resize(start + chosen->bytes.size(), 0);
          }
          std::copy(chosen->bytes.begin(), chosen->bytes.end(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(start));
        }
      }
      left[name] = std::move(bytes);
    }
    return left;
  }

  long write(int handle, const void* buffer, std::size_t count) override {
    const std::string name = name_of(handle);
    const std::size_t at = position_of(handle);
    const long moved = FakePlatform::write(handle, buffer, count);
    if (moved > 0 && !name.empty()) {
      const ef::Bytes& now = files[name];
      for (std::size_t s = at / kSector; s <= (at + static_cast<std::size_t>(moved) - 1) / kSector;
           ++s) {
        const std::size_t start = s * kSector;
        const std::size_t end = std::min(start + kSector, now.size());
        unsynced_[name][s].push_back(
            Version{ef::Bytes(now.begin() + static_cast<std::ptrdiff_t>(start),
                              now.begin() + static_cast<std::ptrdiff_t>(end))});
      }
    }
    return moved;
  }

  int open_existing(const char* name) override {
    return track(FakePlatform::open_existing(name), name);
  }
  int open_read_only(const char* name) override {
    if (std::string(name) == ".") return kDirectoryHandle;
    return track(FakePlatform::open_read_only(name), name);
  }
  int create_truncate(const char* name) override {
    const int handle = track(FakePlatform::create_truncate(name), name);
    if (handle >= 0) created_.insert(name);
    return handle;
  }
  bool sync(int handle) override {
    if (handle == kDirectoryHandle) {
      ++directory_syncs;
      durable_names.clear();
      for (const auto& [name, bytes] : files) durable_names.insert(name);
      return true;
    }
    if (!FakePlatform::sync(handle)) return false;
    const std::string& name = names_[handle];
    durable[name] = files[name];
    unsynced_.erase(name);
    created_.erase(name);
    return true;
  }
  bool close(int handle) override {
    return handle == kDirectoryHandle ? true : FakePlatform::close(handle);
  }

 protected:
  std::string name_of(int handle) const {
    auto it = names_.find(handle);
    return it != names_.end() ? it->second : "";
  }

 private:
  struct Version {
    ef::Bytes bytes;  // the sector after the write, up to the end of the file then
  };
  using Versions = std::vector<Version>;
  static const Version* pick(const Kept& kept, std::size_t sector, const Versions& versions,
                             std::mt19937& random) {
    switch (kept.rule) {
      case Kept::Rule::kNone:
        return nullptr;
      case Kept::Rule::kAll:
        return &versions.back();
      case Kept::Rule::kOddSectors:
        return sector % 2 == 1 ? &versions.back() : nullptr;
      case Kept::Rule::kEvenSectors:
        return sector % 2 == 0 ? &versions.back() : nullptr;
      case Kept::Rule::kRandom: {
        const std::size_t choice = random() % (versions.size() + 1);
        return choice == 0 ? nullptr : &versions[choice - 1];
      }
    }
    return nullptr;
  }

  static constexpr int kDirectoryHandle = 1 << 20;
  // By file, by sector: every version written since the file's last sync, in write order.
  std::map<std::string, std::map<std::size_t, Versions>> unsynced_;
  std::set<std::string> created_;  // created (truncated) since their last sync
  int track(int handle, const char* name) {
    if (handle >= 0) names_[handle] = name;
    return handle;
  }
  std::map<int, std::string> names_;
};

// Watches a run's changes: at the first change of any file but the marker, the marker must be on
// disk; when the marker is removed, every file must be on disk as the program sees it.
class WatchedPlatform : public DurablePlatform {
 public:
  using DurablePlatform::DurablePlatform;
  bool marker_durable_at_first_change = false;
  bool changed_before_marker = false;
  bool all_durable_at_removal = false;
  bool marker_removed = false;

  long write(int handle, const void* buffer, std::size_t count) override {
    note_change(name_of(handle));
    return DurablePlatform::write(handle, buffer, count);
  }
  int create_truncate(const char* name) override {
    note_change(name);
    return DurablePlatform::create_truncate(name);
  }
  bool remove(const char* name) override {
    if (name == marker_name()) {
      marker_removed = true;
      all_durable_at_removal = everything_durable();
    } else {
      note_change(name);
    }
    return DurablePlatform::remove(name);
  }

 private:
  void note_change(const std::string& name) {
    if (name == marker_name() || seen_change_) return;
    seen_change_ = true;
    marker_durable_at_first_change =
        durable_names.count(marker_name()) != 0 && durable.count(marker_name()) != 0;
  }
  bool everything_durable() const {
    std::set<std::string> names;
    for (const auto& [name, bytes] : files) names.insert(name);
    if (names != durable_names) return false;
    for (const auto& [name, bytes] : files) {
      auto it = durable.find(name);
      if (name != marker_name() && (it == durable.end() || it->second != bytes)) return false;
    }
    return true;
  }
  bool seen_change_ = false;
};

TEST(RunMarker, IsDurableBeforeTheFirstChangeAndRemovedAfterTheLastSync) {
  WatchedPlatform os(reference_files());
  const InProcessResult r = run_in_process(os, {kParameterFile});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(transcript_of(os.console).verdict, run_verdict());
  EXPECT_TRUE(os.marker_durable_at_first_change);
  EXPECT_TRUE(os.marker_removed);
  EXPECT_TRUE(os.all_durable_at_removal);
  EXPECT_FALSE(os.exists(marker_name()));
  EXPECT_GE(os.directory_syncs, 2);  // after the marker's creation, and before its removal
}

// A run that finds a marker rescans every data file, although both are clean now, and so
// re-creates every index; it then removes the marker.
TEST(RunMarker, AMarkerFoundForcesTheWholeRepair) {
  FakePlatform first(reference_files());
  (void)run_in_process(first, {kParameterFile});
  ASSERT_EQ(transcript_of(first.console).verdict, run_verdict());

  Files repaired = first.files;
  FakePlatform kept(repaired);
  (void)run_in_process(kept, {kParameterFile});
  EXPECT_EQ(walk_of(kept.console), kept_walk() + run_verdict());

  repaired[marker_name()] = ef::Bytes{};  // left by a run that stopped
  FakePlatform forced(repaired);
  (void)run_in_process(forced, {kParameterFile});
  const std::string walk = walk_of(forced.console);
  EXPECT_EQ(walk.find("No data file rebuild necessary."), std::string::npos) << walk;
  EXPECT_EQ(walk.find("No index file rebuild necessary."), std::string::npos) << walk;
  EXPECT_EQ(transcript_of(forced.console).verdict, run_verdict());
  EXPECT_FALSE(forced.exists(marker_name()));
  EXPECT_EQ(check_findings(forced.files), "");
}

// Platform faults that keep the marker from being made durable stop the run before its first
// change. A sync that fails at the end keeps the marker and names the file.
class SyncFaultPlatform : public FakePlatform {
 public:
  using FakePlatform::FakePlatform;
  int fail_sync_at = 0;
  int syncs = 0;
  bool sync(int handle) override {
    if (++syncs == fail_sync_at) return false;
    return FakePlatform::sync(handle);
  }
};

TEST(RunMarker, FaultsWhileMakingItDurableStopTheRunUnchanged) {
  const Files original = reference_files();
  const struct {
    const char* what;
    int fail_open_at;
    int fail_write_at;
    int fail_close_at;
    int fail_sync_at;
  } kCases[] = {
      // The first open looks for a marker (its failure reads as "none"), the second creates it.
      {"creation refused", 2, 0, 0, 0},
      {"write refused", 0, 1, 0, 0},
      {"sync refused", 0, 0, 0, 1},
      {"close refused", 0, 0, 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    SyncFaultPlatform os(original);
    os.fail_open_at = c.fail_open_at;
    os.fail_write_at = c.fail_write_at;
    os.fail_close_at = c.fail_close_at;
    os.fail_sync_at = c.fail_sync_at;
    (void)run_in_process(os, {kParameterFile});
    EXPECT_EQ(walk_of(os.console), "\n\nEnd Of Rebuild - Error Code 16  File 0\n");
    Files left = os.files;
    left.erase(marker_name());  // at worst an empty marker is left, which costs a full repair
    EXPECT_EQ(left, original);
  }
}

TEST(RunMarker, AFailedSyncAtTheEndIsReportedAndKeepsTheMarker) {
  FakePlatform clean(reference_files());
  (void)run_in_process(clean, {kParameterFile});
  const int syncs = clean.sync_calls;
  ASSERT_GT(syncs, 1);
  // Sync 1 is the marker's creation, sync 2 the marker's record of the end of NOTES.DAT's data
  // before its rescan extends it (its failure stops the rescan: 16, with the data file's number);
  // syncs 3 to n are the files', in file-number order: CUST.DAT (0), CUST.IDX (1), CUSTNAME.IDX
  // (4), NOTES.DAT (5), NOTES.IDX (6), NOTESB.IDX (9).
  const int files[] = {0, 1, 4, 5, 6, 9};
  ASSERT_EQ(syncs, 2 + 6);
  for (int k = 2; k <= syncs; ++k) {
    SCOPED_TRACE(k);
    SyncFaultPlatform os(reference_files());
    os.fail_sync_at = k;
    (void)run_in_process(os, {kParameterFile});
    EXPECT_EQ(transcript_of(os.console).verdict,
              k == 2 ? run_verdict(CREATE_FAILED_ERR, 5) : run_verdict(37, files[k - 3]));
    EXPECT_TRUE(os.exists(marker_name()));
  }
}

// The reference set repaired, and run over once more, which stores the index lines' open modes
// in the kept indexes: a further run changes no byte of it.
Files repaired_reference_files() {
  FakePlatform os(reference_files());
  (void)run_in_process(os, {kParameterFile});
  EXPECT_EQ(transcript_of(os.console).verdict, run_verdict());
  FakePlatform again(os.files);
  (void)run_in_process(again, {kParameterFile});
  EXPECT_EQ(walk_of(again.console), kept_walk() + run_verdict());
  return again.files;
}

// A platform that refuses to create one file.
class CreateRefusingPlatform : public FakePlatform {
 public:
  CreateRefusingPlatform(Files files, std::string refused)
      : FakePlatform(std::move(files)), refused_(std::move(refused)) {}
  int create_truncate(const char* name) override {
    if (name != refused_) return FakePlatform::create_truncate(name);
    os_error = os_errors().permission;
    return -1;
  }

 private:
  std::string refused_;
};

// A run that stops before its first change takes away the marker it made: there is nothing for
// the next run to repair. A data file that cannot be opened is then named on standard error, with
// the directory its name was looked in. Any change before the stop, a write, a creation or a
// removal, keeps the marker; so does a stop of a run that found an earlier run's marker.
TEST(RunMarker, AStopBeforeAnyChangeTakesAwayTheMarkerItMade) {
  const Files sound = repaired_reference_files();
  const std::string unopened_in =
      "qvault-rebuild: the data file CUST.DAT cannot be opened in /srv/app (the current "
      "directory, against which the parameter file's names are taken); nothing was changed, and ";
  // CUST.DAT's first index line, its segment lengths not adding up to its key length.
  ef::ParameterFile bad_index = reference_parameters();
  bad_index.data_files[0].indexes[0].segments[0].length = 5;
  struct Case {
    const char* what;
    std::function<void(Files&)> arrange;
    std::string directory;  // what the platform reports as the current directory
    const char* refused;    // a file the platform refuses to create, or none
    std::string walk;
    std::string verdict;
    bool marker_left;
    std::string errors;
  };
  // What the run says of a data file that is not there, after the line on the unchanged run.
  const std::string cust_missing =
      "qvault-rebuild: cannot open CUST.DAT (file 0): No such file or directory. Run in the "
      "directory that holds the files and give them read and write permission, or restore a "
      "missing data file from a backup.\n";
  auto segments_refused = [](int file) {
    return "qvault-rebuild: cannot read PARAMS.DAT (the parameter file): the segment lengths do "
           "not add up to the key length (the line of Error Code 115  File " +
           std::to_string(file) + "). Correct that line of the parameter file and run again.\n";
  };
  const Case cases[] = {
      {"the first data file missing", [](Files& f) { f.erase("CUST.DAT"); }, "/srv/app", nullptr,
       "\n\nExamining data file CUST.DAT.", run_verdict(OPEN_FAILED_ERR, 0), false,
       unopened_in + "the run removed its marker PARAMS.DAT.rebuilding.\n" + cust_missing},
      {"the current directory unknown", [](Files& f) { f.erase("CUST.DAT"); }, "", nullptr,
       "\n\nExamining data file CUST.DAT.", run_verdict(OPEN_FAILED_ERR, 0), false,
       "qvault-rebuild: the data file CUST.DAT cannot be opened in the current directory "
       "(against which the parameter file's names are taken); nothing was changed, and the run "
       "removed its marker PARAMS.DAT.rebuilding.\n" +
           cust_missing},
      {"an earlier run's marker",
       [](Files& f) {
         f.erase("CUST.DAT");
         f[marker_name()] = {};
       },
       "/srv/app", nullptr, "\n\nExamining data file CUST.DAT.", run_verdict(OPEN_FAILED_ERR, 0),
       true,
       unopened_in + "the marker PARAMS.DAT.rebuilding of an earlier run stays.\n" + cust_missing},
      {"an index line in error, every file kept so far",
       [&](Files& f) {
         ef::ParameterFile p = reference_parameters();
         p.data_files[0].indexes[1].segments[0].length = 5;
         f[kParameterFile] = parameter_bytes(p);
       },
       "/srv/app", nullptr, kept_data_file("CUST.DAT") + kept_index_file("CUST.IDX"),
       run_verdict(SEGMENT_LENGTH_ERR, 4), false, segments_refused(4)},
      {"a data file line naming the parameter file",
       [](Files& f) {
         ef::ParameterFile p = reference_parameters();
         p.data_files[0].name = kParameterFile;
         f[kParameterFile] = parameter_bytes(p);
       },
       "/srv/app", nullptr, "\n\nExamining data file PARAMS.DAT.", run_verdict(OPEN_FAILED_ERR, 0),
       false,
       "qvault-rebuild: cannot open PARAMS.DAT (file 0): it is the parameter file or the run's "
       "marker, not a data file. Run in the directory that holds the files and give them read and "
       "write permission, or restore a missing data file from a backup.\n"},
      // Changes before the stop: only the rescan's writes to CUST.DAT, then its first index line
      // stops the run; the old CUST.IDX removed, then its creation refused.
      {"a rescan's writes",
       [&](Files& f) {
         f["CUST.DAT"][16] = kUpdateFlagInProgress;
         f[kParameterFile] = parameter_bytes(bad_index);
       },
       "/srv/app", nullptr,
       "\n\nExamining data file CUST.DAT.\nData File is corrupt (flag = -1).\n\nRebuilding data "
       "file.\n\nData file rebuild complete (2048 bytes / 51 active records).",
       run_verdict(SEGMENT_LENGTH_ERR, 1), true, segments_refused(1)},
      {"an old index removed", [](Files& f) { f["CUST.DAT"][16] = kUpdateFlagInProgress; },
       "/srv/app", "CUST.IDX",
       "\n\nExamining data file CUST.DAT.\nData File is corrupt (flag = -1).\n\nRebuilding data "
       "file.\n\nData file rebuild complete (2048 bytes / 51 active records)."
       "\n\nExamining index file CUST.IDX.\n\nRebuilding index file ",
       run_verdict(CREATE_FAILED_ERR, 1), true,
       "qvault-rebuild: cannot create CUST.IDX (file 1): Permission denied. Free space or give "
       "write permission to the directory, remove any symbolic link at the name, and run again.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Files files = sound;
    c.arrange(files);
    CreateRefusingPlatform os(files, c.refused != nullptr ? c.refused : "");
    os.directory = c.directory;
    (void)run_in_process(os, {kParameterFile});
    const Transcript t = transcript_of(os.console);
    EXPECT_EQ(t.walk, c.walk);
    EXPECT_EQ(t.verdict, c.verdict);
    EXPECT_EQ(os.exists(marker_name()), c.marker_left);
    EXPECT_EQ(os.errors, c.errors);
    if (!c.marker_left) {
      EXPECT_EQ(os.files, files) << "a marker taken away by a run that changed a file";
    }
  }

  // Each open of a run over the reference set failing in turn: wherever the run stops, a marker
  // it took away means that no file was changed.
  FakePlatform clean(reference_files());
  (void)run_in_process(clean, {kParameterFile});
  int taken_away = 0;
  for (int k = 1; k <= clean.open_calls; ++k) {
    SCOPED_TRACE("open " + std::to_string(k) + " fails");
    FakePlatform os(reference_files());
    os.fail_open_at = k;
    (void)run_in_process(os, {kParameterFile});
    if (transcript_of(os.console).verdict == run_verdict() || os.exists(marker_name())) continue;
    ++taken_away;
    EXPECT_EQ(os.files, reference_files());
  }
  EXPECT_GT(taken_away, 0);
}

// While another process holds the run lock, a run stops before it reads its parameter file or
// looks for the marker, and the checker refuses to report; both name the run in progress.
// The line that explains a stop at a link put in the marker's place: its open is refused.
std::string marker_link_refused() {
  return "qvault-rebuild: cannot open " + marker_name() +
         " (the run marker): Too many levels of symbolic links. Free space or give write "
         "permission to the directory, remove any symbolic link at the name, and run again.\n";
}

TEST(RunLock, WhileAnotherRunHoldsItNothingIsChangedOrChecked) {
  const Files original = reference_files();
  FakePlatform os(original);
  os.locked_elsewhere = true;
  (void)run_in_process(os, {kParameterFile});
  EXPECT_EQ(walk_of(os.console), run_verdict(RUN_IN_PROGRESS_ERR, 0));
  EXPECT_EQ(os.errors,
            "qvault-rebuild: another run over PARAMS.DAT is in progress; nothing was "
            "changed. Run qvault-rebuild again when it has ended.\n"
            "qvault-rebuild: cannot lock PARAMS.DAT (the parameter file): another run over it "
            "holds its lock. Wait until the other run has ended, then run qvault-rebuild again.\n");
  EXPECT_EQ(os.files, original);
  EXPECT_EQ(os.changes, 0);
  EXPECT_FALSE(os.run_locked);

  const char* argv[] = {"qvault-check", kParameterFile, nullptr};
  const check::Outcome check = check::check_main(os, 2, argv);
  EXPECT_EQ(check.status, check::kStatusCannotCheck);
  EXPECT_EQ(check.err,
            "qvault-check: cannot check: a rebuild over PARAMS.DAT is in progress; check again "
            "when it has ended\n");

  FakePlatform free(original);
  (void)run_in_process(free, {kParameterFile});
  EXPECT_TRUE(free.run_locked);
  EXPECT_EQ(free.errors, "");
}

// Another user of the directory replaces the marker, once made, by a symbolic link to a file of
// theirs (or to none). The run's record of an end of data is not written through it: the data
// file is not extended, and the run stops with 16 and the data file's number, a line on standard
// error saying why.
TEST(RunMarker, ALinkPutInItsPlaceIsNeverWrittenThrough) {
  const Files original = reference_files();
  const ef::Bytes other = {'a', 'n', 'o', 't', 'h', 'e', 'r', '\n'};
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "a dangling link" : "a link to a file");
    FakePlatform os(original);
    if (!dangling) os.files["ELSEWHERE"] = other;
    os.planted_links.push_back({marker_name(), "ELSEWHERE", true});
    (void)run_in_process(os, {kParameterFile});
    ASSERT_TRUE(os.planted_links.empty()) << "the marker was never closed";
    EXPECT_EQ(transcript_of(os.console).verdict, run_verdict(CREATE_FAILED_ERR, 5));
    EXPECT_EQ(os.errors, "qvault-rebuild: " + marker_name() +
                             " is a symbolic link; a run creates and writes its own files only "
                             "in place, never through a link, and stopped with Error Code 16. "
                             "Remove the link and run qvault-rebuild again.\n" +
                             marker_link_refused());
    if (dangling) {
      EXPECT_FALSE(os.exists("ELSEWHERE"));
    } else {
      EXPECT_EQ(os.files.at("ELSEWHERE"), other);
    }
    EXPECT_EQ(os.files.at("NOTES.DAT").size(), original.at("NOTES.DAT").size());
  }
}

TEST(RunMarker, FinishWithoutBeginChangesNothing) {
  FakePlatform os(reference_files());
  Engine e(os);
  NodePool pool{e};
  RunMarker marker(kParameterFile);
  EXPECT_EQ(marker.finish(e), kOk);
  EXPECT_EQ(os.open_calls + os.sync_calls + os.remove_calls, 0);
}

TEST(RunMarker, BeginWorksOnce) {
  FakePlatform os;
  Engine e(os);
  NodePool pool{e};
  RebuildContext r;
  RunMarker marker(kParameterFile);
  EXPECT_EQ(marker.begin(e, r), kOk);
  EXPECT_EQ(marker.begin(e, r), kOk);
  EXPECT_EQ(os.create_calls, 1);
  EXPECT_EQ(r.rebuild_forced, 0);
  // The marker's name is one the run uses: an index line may not name it.
  ASSERT_EQ(r.used_name_count, 1);
  EXPECT_EQ(std::string(r.used_names[0]), marker_name());
}

// Power losses that lose every write since the last sync: at each change of the run, what the
// disk holds then is the files as they were (the run syncs nothing but the marker before its
// end), or, during the final syncs, the files synced so far. The next run must repair it all.
TEST(RunMarker, EveryPowerLossIsRepairedByTheNextRun) {
  const Files original = reference_files();
  const ActiveRecords records = active_records(original);
  FakePlatform clean(original);
  (void)run_in_process(clean, {kParameterFile});
  ASSERT_GT(clean.changes, 0);
  for (int k = 1; k <= clean.changes + 1; ++k) {
    SCOPED_TRACE("power loss at change " + std::to_string(k));
    DurablePlatform os(original);
    os.crash_at_change = k;  // beyond the last change: the loss comes after the run
    (void)run_in_process(os, {kParameterFile});
    EXPECT_TRUE(recovers(os.after_power_loss(), records));
    if (::testing::Test::HasFailure()) break;
  }
}

// The reference set with NOTES.DAT's data ending 100 bytes before a 4 KiB page: the new node of
// its free-space index then has its mark in the last sector of one page and its body across the
// page boundary, in the first sector of the next.
Files crossing_reference_files() {
  const ef::Bytes notes = reference_files().at("NOTES.DAT");
  const ef::AreaAt last = ef::variable_areas(notes).areas.back();
  std::uint32_t target = 4096;  // the first byte behind the data: a page boundary - 100
  while (target - 100 < last.position + last.mark.used_length) target += 4096;
  return reference_files_with_last_area(static_cast<std::uint16_t>(target - 100 - last.position));
}

// The reference set with NOTES.DAT holding 150 records, each followed by a free area, and a pool
// of three node buffers (the fewest a start-up line may give): the rescan's free-space index of
// 150 entries outgrows the pool while the second pass builds it, so that node bodies are written
// while the rescan is still running, not only when the file is closed.
Files many_free_areas_files() {
  Files files = reference_files();
  ef::VariableFile notes;
  notes.header = ef::variable_data_header(256, 8, 512);
  notes.header.set_update_flag(0xFF);
  for (int i = 0; i < 150; ++i) {
    notes.areas.push_back(ef::record_area(note_record(i), i % 4 == 0 ? 40 : 0));
    notes.areas.push_back(ef::free_area(static_cast<std::uint16_t>(10 + i % 7)));
  }
  notes.fill_bytes = 300;
  files["NOTES.DAT"] = ef::build_variable_file(notes);
  ef::ParameterFile p = reference_parameters();
  p.start.buffer_count = 3;
  files[kParameterFile] = parameter_bytes(p);
  return files;
}

// A platform that logs every write: the file, the position and the length.
class WriteLog : public FakePlatform {
 public:
  using FakePlatform::FakePlatform;
  struct Write {
    std::string name;
    std::size_t position;
    std::size_t count;
  };
  std::vector<Write> writes;
  long write(int handle, const void* buffer, std::size_t count) override {
    writes.push_back({name_of(handle), position_of(handle), count});
    return FakePlatform::write(handle, buffer, count);
  }
};

// Power losses on a disk that keeps any part of the writes since the last sync, each 512-byte
// sector whole, in any order: at each change of the run, the synced state plus none, all, four
// seeded random choices, and the odd or the even sectors of what was written since. The next run
// must repair it all. The reference scenario's new free-space node crosses a sector and a page
// boundary, so that its body can reach the disk without its mark; in the scenario of many free
// areas node bodies reach the file while the rescan is still running, which only the record of
// the end of data made before the file grows keeps from being taken for damage.
TEST(RunMarker, EveryPowerLossWithReorderedWritesIsRepairedByTheNextRun) {
  {  // the scenario is the one described
    const Files original = crossing_reference_files();
    FakePlatform run(original);
    (void)run_in_process(run, {kParameterFile});
    ASSERT_EQ(transcript_of(run.console).verdict, run_verdict());
    const ef::Bytes& notes = run.files.at("NOTES.DAT");
    bool crossing = false;
    for (const ef::AreaAt& a : ef::variable_areas(notes).areas) {
      if (a.mark.mark != kMarkNode || a.position < original.at("NOTES.DAT").size() - 300) continue;
      const std::uint32_t mark = a.position - 6;
      const std::uint32_t body_end = a.position + a.mark.area_length - 1;
      crossing = crossing || (mark / 4096 != body_end / 4096 && mark / 512 != body_end / 512);
    }
    ASSERT_TRUE(crossing) << "no new node crosses a page boundary";
  }
  // In the set of many free areas a node body is written before the second pass ends: before
  // the mark of the last node it takes (the marks of new nodes lie behind the data).
  {
    const Files original = many_free_areas_files();
    WriteLog run(original);
    (void)run_in_process(run, {kParameterFile});
    ASSERT_EQ(transcript_of(run.console).verdict, run_verdict());
    const std::size_t data_end = original.at("NOTES.DAT").size() - 300;
    std::size_t last_mark = 0;
    std::size_t first_body = run.writes.size();
    for (std::size_t i = 0; i < run.writes.size(); ++i) {
      const WriteLog::Write& w = run.writes[i];
      if (w.name != "NOTES.DAT" || w.position < data_end) continue;
      if (w.count == kRecordMarkSize) last_mark = i;
      if (w.count == 256 && first_body == run.writes.size()) first_body = i;
    }
    ASSERT_GT(last_mark, 0u);
    ASSERT_LT(first_body, last_mark) << "no node body written while the rescan runs";
  }
  // Both, and the plain reference set, whose new node shares a page with its mark.
  for (const Files& original :
       {crossing_reference_files(), reference_files(), many_free_areas_files()}) {
    const ActiveRecords records = active_records(original);
    FakePlatform clean(original);
    (void)run_in_process(clean, {kParameterFile});
    ASSERT_GT(clean.changes, 0);
    std::vector<Kept> variants = {{Kept::Rule::kNone},
                                  {Kept::Rule::kAll},
                                  {Kept::Rule::kOddSectors},
                                  {Kept::Rule::kEvenSectors}};
    for (unsigned seed = 1; seed <= 4; ++seed) variants.push_back({Kept::Rule::kRandom, seed});
    for (int k = 1; k <= clean.changes + 1; ++k) {
      DurablePlatform os(original);
      os.crash_at_change = k;  // beyond the last change: the loss comes after the run
      (void)run_in_process(os, {kParameterFile});
      for (const Kept& kept : variants) {
        SCOPED_TRACE("power loss at change " + std::to_string(k) + ", keeping " + kept.name());
        EXPECT_TRUE(recovers(os.after_power_loss(kept), records));
      }
      if (k == clean.changes + 1) {
        // The model: keeping every write gives each file as the program saw it (the marker's
        // removal alone may be lost: the directory is not synced after it).
        const Files all = os.after_power_loss({Kept::Rule::kAll});
        for (const auto& [name, bytes] : os.files) EXPECT_EQ(all.at(name), bytes) << name;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A run that finds a recorded end of data writes fill over everything behind it, also where the
// run that recorded it wrote further than this one will: here that run's nodes (whole, or a body
// without its mark) and the fill between reach 1500 bytes behind the data, while the repair
// needs one node and one extension of 512 bytes. Nothing of them may stay behind the new end: a
// later rescan (a forced run) would take it for damage behind the data.
TEST(RunMarker, TheNextRunWritesFillOverEverythingBehindTheRecordedEnd) {
  Files files = reference_files();
  ef::Bytes& notes = files.at("NOTES.DAT");
  ASSERT_GT(notes.size(), 300u);
  const std::size_t data_end = notes.size() - 300;  // the extension fill behind the last area
  notes.resize(data_end);
  for (int node = 0; node < 4; ++node) {
    const ef::Bytes mark = {0xFB, 0xFB, 0x00, 0x01, 0x00, 0x01};
    notes.insert(notes.end(), mark.begin(), mark.end());
    notes.insert(notes.end(), 256, static_cast<std::uint8_t>(0x30 + node));
  }
  notes.insert(notes.end(), 200, 0xFF);
  notes.insert(notes.end(), 256, 0x5A);  // a body whose mark never reached the disk
  ASSERT_EQ(notes.size() - data_end, 4u * 262 + 200 + 256);
  const std::string marker =
      "qvault-rebuild has not finished a run over this parameter file.\n"
      "end of data " +
      std::to_string(data_end - 1) + " NOTES.DAT\n";
  files[marker_name()] = ef::Bytes(marker.begin(), marker.end());
  const ActiveRecords records = active_records(reference_files());

  FakePlatform os(files);
  (void)run_in_process(os, {kParameterFile});
  ASSERT_EQ(transcript_of(os.console).verdict, run_verdict()) << os.console;
  const ef::Bytes& after = os.files.at("NOTES.DAT");
  const std::uint32_t end = ef::header_at(after).logical_end();
  ASSERT_LT(end + 1, data_end + 1500) << "the repair wrote as far as the earlier run";
  ASSERT_EQ(after.size(), notes.size());
  for (std::size_t i = end + 1; i < after.size(); ++i) {
    ASSERT_EQ(after[i], 0xFF) << "byte " << i << " behind the new end " << end;
  }
  EXPECT_EQ(check_findings(os.files), "");
  EXPECT_TRUE(same_active_records(records, active_records(os.files)));
  // A run that rescans everything again finds nothing behind the data but fill.
  Files again = os.files;
  again[marker_name()] = {};
  EXPECT_TRUE(recovers(again, records));
}

// The records of the end of data in a marker: what a run appends, the next run reads back; a
// line not written whole, a number that does not parse or does not fit, and a marker of an older
// run without such lines give no record; the first record of a name stands.
TEST(RunMarker, ReadsBackTheEndsOfDataThatWereWrittenWhole) {
  const std::string text = "qvault-rebuild has not finished a run over this parameter file.\n";
  const struct {
    const char* what;
    std::string contents;
    bool recorded;
    std::uint32_t end;
  } kCases[] = {
      {"an older marker", text, false, 0},
      {"a whole line", text + "end of data 3995 NOTES.DAT\n", true, 3995},
      {"the first of two", text + "end of data 17 NOTES.DAT\nend of data 99 NOTES.DAT\n", true, 17},
      {"another file's", text + "end of data 17 OTHER.DAT\n", false, 0},
      {"no newline", text + "end of data 3995 NOTES.DAT", false, 0},
      {"its beginning lost", text + std::string(8, '\0') + "ata 3995 NOTES.DAT\n", false, 0},
      {"its number lost", text + "end of data " + std::string(4, '\0') + " NOTES.DAT\n", false, 0},
      {"a number too large", text + "end of data 4294967296 NOTES.DAT\n", false, 0},
      {"the largest end", text + "end of data 4294967295 NOTES.DAT\n", true, 4294967295u},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FakePlatform os;
    os.files[marker_name()] = ef::Bytes(c.contents.begin(), c.contents.end());
    Engine e(os);
    RebuildContext r;
    RunMarker marker(kParameterFile);
    ASSERT_EQ(marker.begin(e, r), kOk);
    EXPECT_EQ(r.rebuild_forced, 1);
    std::uint32_t end = 0;
    EXPECT_EQ(marker.recorded_end("NOTES.DAT", end), c.recorded);
    if (c.recorded) {
      EXPECT_EQ(end, c.end);
    }
  }

  FakePlatform os;
  {
    Engine e(os);
    RebuildContext r;
    RunMarker marker(kParameterFile);
    ASSERT_EQ(marker.begin(e, r), kOk);
    const int syncs = os.sync_calls;
    ASSERT_EQ(marker.record_end(e, "NOTES.DAT", 3995), kOk);
    ASSERT_EQ(marker.record_end(e, "NOTES.DAT", 4500), kOk);  // the first stands: not written
    ASSERT_EQ(marker.record_end(e, "CUST.DAT", 0), kOk);
    EXPECT_EQ(os.sync_calls, syncs + 2);
  }
  Engine e(os);
  RebuildContext r;
  RunMarker marker(kParameterFile);
  ASSERT_EQ(marker.begin(e, r), kOk);
  std::uint32_t end = 0;
  ASSERT_TRUE(marker.recorded_end("NOTES.DAT", end));
  EXPECT_EQ(end, 3995u);
  ASSERT_TRUE(marker.recorded_end("CUST.DAT", end));
  EXPECT_EQ(end, 0u);
}

}  // namespace
}  // namespace qv::test::reliability
