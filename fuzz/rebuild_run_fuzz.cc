// fuzz/rebuild_run_fuzz.cc: a whole rebuild run over the file set of fuzz/fuzz_support.h, with one
// data file's bytes taken from the input.
// Input: one selector byte, then the data file's bytes.
//   bit value 1: the bytes are NOTES.DAT (variable-length), else CUST.DAT (fixed-length);
//   bit value 2: the index files of the consistent set are there, else there are none;
//   bit value 4: the data file's update flag (byte 16) is set to 0xFF first, so that the run
//                rescans it and re-creates all its indexes.
// Properties of every run: it ends through exit(0) with the banner first and then a verdict
// whose code is one the steps document, or the KMIN_ERR stop, or a documented fatal stop; it
// touches no file outside the set and leaves the parameter file alone; no active record of a
// data file moves or changes, and a fixed-length file keeps its size; the run marker is gone
// after a run with "."; after any other end it is there, and a second run rescans every data
// file it reaches (all but one that stops it again), or the run changed no file at all, took
// its marker away, and a second run does the same. After a run with ".": no handle is left
// open, every index and member (and a rescanned free-space index) walks sound, a second run
// keeps every file and changes nothing but the stored open modes of index files, and when the
// fuzzed data file was rescanned the checker finds nothing but the damage that a rescan leaves
// by design (kLeftByTheRescan).
#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "tools/check/tree_walker.h"
#include "files/coding.h"
#include "btree/node_pool.h"
#include "files/engine.h"
#include "files/error_codes.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"
#include "rebuild/run_marker.h"
#include "tools/check/checker.h"

namespace qv::fuzz {
namespace rebuild_run_detail {

constexpr std::uint8_t kNotesBit = 1;
constexpr std::uint8_t kIndexesBit = 2;
constexpr std::uint8_t kLeftOpenBit = 4;
constexpr std::size_t kUpdateFlagOffset = 16;

// The codes with which a run over this set may end when only a data file is damaged: the data
// file cannot be read or has the other format (12, 35, 36, 122), its header is one that open
// refuses when the loader opens it (40, 43, 45, 52), the rescan meets an impossible node or
// space (37, 39, 40, 49, 123), its stored mode says read-only and ADDKEY refuses the free-space
// index (54), or the loader meets a record it cannot read (29, 30, 120, 123, 153, 154, 158,
// 159).
const std::set<int> kDataFileCodes = {12, 29, 30, 35,  36,  37,  39,  40,  43,  45,
                                      49, 52, 54, 120, 122, 123, 153, 154, 158, 159};
// The fatal stop a damaged data file may cause: the free area before a merge is not free.
const std::set<int> kDataFileFatals = {kFatalMergeNotFree};

// What a rescan leaves as it is, and the checker reports: an active record is never changed, so
// one whose used length exceeds its area stays so (area-used-length); a free area is left as it
// is, its used length included (area-free-used).
// Open question, reported: when the last area runs past the end of the file, the rescan keeps it
// whole, so logical_end lies beyond the file (logical-end-beyond-file, and area-beyond-end for
// that area); the checker calls that damage.
const std::set<std::string> kLeftByTheRescan = {"area-used-length", "area-free-used",
                                                "logical-end-beyond-file", "area-beyond-end"};

struct Stamp {
  const DataName* data;
  std::map<std::uint32_t, Bytes> active;
  std::size_t size;
};

std::map<std::uint32_t, Bytes> active_records(const DataName& d, const Bytes& file) {
  if (!d.variable) return fixed_active_records(file, d.record_length);
  // A header older than stamp 80 carries no node size: the rescan then works from a node size
  // of 0, inside the header area, and no record position can be named in advance. The same holds
  // for node sizes that put the first mark inside the header.
  if (file.size() < 64 || load_i16_le(file.data()) < 80 || load_u16_le(file.data() + 2) < 64) {
    return {};
  }
  return variable_active_records(file);
}

void require_records_kept(const std::vector<Stamp>& before, const FileSet& after,
                          const std::string& console) {
  for (const Stamp& s : before) {
    auto it = after.find(s.data->name);
    require(it != after.end(), "a data file is never removed", console);
    const Bytes& file = it->second;
    if (!s.data->variable) {
      require(file.size() == s.size, "a fixed-length data file keeps its size", console);
    }
    for (const auto& [position, bytes] : s.active) {
      // A variable-length record is kept with its mark, which lies in the 6 bytes before it.
      const std::size_t start = position - (s.data->variable ? 6u : 0u);
      require(start + bytes.size() <= file.size() &&
                  std::equal(bytes.begin(), bytes.end(),
                             file.begin() + static_cast<std::ptrdiff_t>(start)),
              "every active record keeps its place and its bytes",
              s.data->name + " at " + std::to_string(position) + "\n" + console);
    }
  }
}

void require_sound_trees(const FileSet& files, const std::string& console,
                         const std::set<std::string>& rescanned) {
  test::FakePlatform os;
  Engine e(os);
  for (const DataName& d : set_layout()) {
    for (const IndexName& i : d.indexes) {
      const Bytes& file = files.at(i.name);
      for (std::int16_t k = 0; k <= i.members; ++k) {
        const TreeWalk walk = walk_file_image(e, file, k);
        require(walk.sound() && walk.complete, "every index walks sound after a run with \".\"",
                i.name + " member " + std::to_string(k) + ":\n" + walk.report() + console);
      }
    }
    if (d.variable && rescanned.count(d.name) != 0) {
      const TreeWalk walk = walk_file_image(e, files.at(d.name), 0);
      require(walk.sound() && walk.complete, "a rescanned free-space index walks sound",
              d.name + ":\n" + walk.report() + console);
    }
  }
}

std::set<std::string> rescanned_in(const std::string& console) {
  std::set<std::string> rescanned;
  for (const DataName& d : set_layout()) {
    if (data_file_section(console, d.name).find("\n\nRebuilding data file.\n") !=
        std::string::npos) {
      rescanned.insert(d.name);
    }
  }
  return rescanned;
}

// What every run over the set keeps to, whatever the damage: `files` before it, `os` after it.
Ending require_sound_run(const FileSet& files, const test::FakePlatform& os, const RunResult& run,
                         const DataName& fuzzed) {
  const std::string& console = run.console;
  require(run.exited && run.exit_status == 0, "a run ends through exit with status 0", console);
  require(console.rfind(preamble(kParameterFile), 0) == 0, "a run begins with the banner", console);
  const Ending end = ending_of(console);
  switch (end.kind) {
    case Ending::Kind::kVerdict:
      require(end.code == 0 || kDataFileCodes.count(end.code) != 0,
              "a damaged data file ends the run with a code its steps document", console);
      require(end.file >= 0 && end.file < set_file_count(),
              "the verdict names a file number of the set", console);
      break;
    case Ending::Kind::kFatal:
      require(kDataFileFatals.count(end.code) != 0, "a fatal stop is one the rescan documents",
              console);
      break;
    case Ending::Kind::kKeyLength:
      require(fuzzed.variable, "only a variable-length file's node size stops with KMIN_ERR",
              console);
      break;
    case Ending::Kind::kUnknown:
      fail("a run ends with a verdict, the KMIN_ERR stop or a fatal stop", console);
  }

  const std::set<std::string> names = set_names();
  for (const auto& [name, bytes] : os.files) {
    require(names.count(name) != 0 || is_marker_name(kParameterFile, name.c_str()),
            "a run creates no file outside the set but its marker", name + "\n" + console);
  }
  const bool finished = end.kind == Ending::Kind::kVerdict && end.code == 0;
  const bool marker_left = os.exists(std::string(kParameterFile) + kMarkerSuffix);
  require(!(finished && marker_left), "the run marker is gone after a run with \".\"", console);
  require(finished || marker_left || os.files == files,
          "a run that stops removes its marker only when it has changed no file", console);
  require(os.files.at(kParameterFile) == files.at(kParameterFile),
          "the parameter file is never changed", console);

  std::vector<Stamp> before;
  for (const DataName& d : set_layout()) {
    const Bytes& file = files.at(d.name);
    before.push_back(Stamp{&d, active_records(d, file), file.size()});
  }
  require_records_kept(before, os.files, console);
  return end;
}

}  // namespace rebuild_run_detail

void rebuild_run_one_input(const std::uint8_t* data, std::size_t size) {
  using namespace rebuild_run_detail;
  if (size == 0) return;
  const std::uint8_t selector = data[0];
  const DataName& fuzzed = set_layout()[(selector & kNotesBit) != 0 ? 1 : 0];

  FileSet files = consistent_set();
  if ((selector & kIndexesBit) == 0) {
    for (const DataName& d : set_layout()) {
      for (const IndexName& i : d.indexes) files.erase(i.name);
    }
  }
  Bytes payload(data + 1, data + size);
  if ((selector & kLeftOpenBit) != 0 && payload.size() > kUpdateFlagOffset) {
    payload[kUpdateFlagOffset] = kUpdateFlagInProgress;
  }
  files[fuzzed.name] = payload;

  test::FakePlatform os(files);
  const RunResult first = run_rebuild(os, kParameterFile);
  const std::string& console = first.console;
  const Ending end = require_sound_run(files, os, first, fuzzed);

  test::FakePlatform again(os.files);
  const RunResult second = run_rebuild(again, kParameterFile);
  const std::string evidence = second.console + "\n--- first run ---\n" + console;
  if ((end.kind != Ending::Kind::kVerdict || end.code != 0) &&
      !os.exists(std::string(kParameterFile) + kMarkerSuffix)) {
    // A stop that changed nothing and took its marker away: the next run finds the same files.
    require(second.console == console,
            "after a stop that changed nothing the next run does the same", evidence);
    return;
  }
  if (end.kind != Ending::Kind::kVerdict || end.code != 0) {
    // The marker the stopped run left makes the next run rescan every data file it reaches; only
    // the data file that stops it again may lack the rescan.
    const Ending next = require_sound_run(os.files, again, second, fuzzed);
    const std::set<std::string> rescanned = rescanned_in(second.console);
    for (const DataName& d : set_layout()) {
      const std::string section = data_file_section(second.console, d.name);
      const bool last = !section.empty() && second.console.size() >= section.size() &&
                        second.console.find(section) + section.size() == second.console.size();
      require(section.empty() || rescanned.count(d.name) != 0 ||
                  (last && !(next.kind == Ending::Kind::kVerdict && next.code == 0)),
              "after a stopped run the next run rescans every data file it reaches", evidence);
    }
    return;
  }

  require(os.open_handles() == 0, "a run with \".\" leaves no handle open", console);
  const std::set<std::string> rescanned = rescanned_in(console);
  require_sound_trees(os.files, console, rescanned);
  require(second.console == preamble(kParameterFile) + kept_walk(),
          "a second run keeps every file and ends with \".\"", evidence);
  require(same_but_index_modes(os.files, again.files),
          "a second run changes nothing but the stored open modes of index files", console);

  if (rescanned.count(fuzzed.name) == 0) return;
  const check::Report report = check::run_check(again, kParameterFile);
  for (const check::FileReport& f : report.files) {
    for (const check::Finding& finding : f.findings) {
      require(f.kind == check::FileKind::kData && kLeftByTheRescan.count(finding.code) != 0,
              "after a rescan the checker finds only damage that the rescan leaves by design",
              check::render_text(report, false) + "\n--- first run ---\n" + console);
    }
  }
}

}  // namespace qv::fuzz
