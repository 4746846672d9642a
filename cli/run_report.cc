// cli/run_report.cc: the events of a run gathered into its report, and the report's file.
#include "cli/run_report.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "cli/json_writer.h"
#include "files/version.h"

namespace qv {
namespace {

// Gathers the events of a run into a tree of data files, their indexes and the members of those,
// and writes it once as JSON. The event methods take lock_, since index builds may report from
// several threads, and attach what they learn to the data file begun last, so data_file_begin must
// come before the index events that belong to it. Index and member events look their index up by
// name there and are dropped when it is not found. At the end write() gets the text from
// document(), puts it in a temporary file and renames that over the report.
constexpr int kSchema = 1;

// The steady clock keeps a change of the system's time from bending a duration.
double seconds_since(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// The names are string literals, so an index can keep the bare pointer; index_entry reads a null
// one as a build that has not finished.
const char* action_name(RunEvents::IndexAction action) {
  switch (action) {
    case RunEvents::IndexAction::kKept:
      return "kept";
    case RunEvents::IndexAction::kRecreated:
      return "re-created";
    case RunEvents::IndexAction::kRebuilt:
      return "rebuilt";
  }
  return nullptr;
}

// A count, or null where the run does not know it.
void count(JsonWriter& out, const char* name, long value) {
  out.key(name);
  // A negative value stands for unknown, while 0 is a real count and is written as 0.
  if (value < 0) {
    out.null();
  } else {
    out.number(value);
  }
}

void seconds(JsonWriter& out, double value) {
  out.key("seconds");
  if (value < 0) {
    out.null();
  } else {
    out.fixed(value, 3);
  }
}

template <typename Duplicates>
void duplicates(JsonWriter& out, const Duplicates& list) {
  out.key("duplicates_rejected");
  out.begin_array();
  for (const auto& d : list) {
    out.begin_object();
    out.key("record_position");
    out.number(d.position);
    out.key("key");
    out.string(d.key);
    // The key is written a second time in hex because the string form can be ambiguous: a lone
    // byte E9 and the UTF-8 pair C3 A9 both read back as U+00E9, but their hex is e9 and c3a9.
    out.key("key_hex");
    std::string hex;
    for (const char c : d.key) {
      char pair[3];
      // Going through unsigned char stops sign extension: where char is signed, E9 would otherwise
      // print as ffffffe9 and be cut to "ff".
      std::snprintf(pair, sizeof pair, "%02x",
                    static_cast<unsigned>(static_cast<unsigned char>(c)));
      hex += pair;
    }
    out.string(hex);
    out.end_object();
  }
  out.end_array();
}

// As the verdict line says it: "." or the code and the file; a fatal stop's number; null when
// the run ended neither way.
void verdict(JsonWriter& out, int fatal, bool ended, int code, int file) {
  out.key("verdict");
  // A fatal stop outranks whatever run_end recorded, and a code counts only once the run has
  // ended, so an unfinished run is never shown as ".".
  if (fatal != 0) {
    out.begin_object();
    out.key("fatal_error");
    out.number(fatal);
    out.end_object();
  } else if (!ended) {
    out.null();
  } else if (code == 0) {
    out.string(".");
  } else {
    out.begin_object();
    out.key("code");
    out.number(code);
    out.key("file");
    out.number(file);
    out.end_object();
  }
}

// What an index or member build put in: its entries and the keys it refused as duplicates.
template <typename Build>
void build_entries(JsonWriter& out, const Build& build) {
  count(out, "entries", build.entries);
  duplicates(out, build.duplicates);
}

// Opens the object of a named file's entry.
void begin_file_entry(JsonWriter& out, const std::string& name) {
  out.begin_object();
  out.key("name");
  out.string(name);
}

template <typename Member>
void member_entry(JsonWriter& out, const Member& m) {
  out.begin_object();
  out.key("number");
  out.number(m.number);
  out.key("finished");
  out.boolean(m.finished);
  build_entries(out, m);
  out.end_object();
}

// An index's entry, its members in the order of their numbers.
template <typename Index>
void index_entry(JsonWriter& out, Index& index) {
  begin_file_entry(out, index.name);
  out.key("ordinal");
  out.number(index.ordinal);
  out.key("of");
  out.number(index.count);
  out.key("action");
  if (index.action == nullptr) {
    out.null();
  } else {
    out.string(index.action);
  }
  out.key("finished");
  out.boolean(index.action != nullptr);
  build_entries(out, index);
  out.key("members");
  out.begin_array();
  using Member = typename decltype(index.members)::value_type;
  // Members were added in the order their first event came, which may differ from their numbers.
  // Sorting in place is why the index is not const; member_of keeps the numbers unique, so
  // stability does not matter here.
  std::sort(index.members.begin(), index.members.end(),
            [](const Member& a, const Member& b) { return a.number < b.number; });
  for (const Member& m : index.members) member_entry(out, m);
  out.end_array();
  seconds(out, index.seconds);
  out.end_object();
}

// A data file's entry, its indexes in the order of their ordinals.
template <typename DataFile>
void data_file_entry(JsonWriter& out, DataFile& d) {
  begin_file_entry(out, d.name);
  out.key("action");
  out.string(d.rescanned ? "rescanned" : "examined");
  out.key("finished");
  out.boolean(d.finished);
  out.key("records");
  out.begin_object();
  count(out, "active", d.active);
  count(out, "deleted", d.deleted);
  out.end_object();
  seconds(out, d.seconds);
  out.key("indexes");
  out.begin_array();
  // The builds of one data file may start in any order on threads of their own.
  using Index = typename decltype(d.indexes)::value_type;
  std::stable_sort(d.indexes.begin(), d.indexes.end(),
                   [](const Index& a, const Index& b) { return a.ordinal < b.ordinal; });
  for (Index& i : d.indexes) index_entry(out, i);
  out.end_array();
  out.end_object();
}

// Loops because a write may take only part of the text: if 4096 of 10000 bytes go out, the next
// call offers the remaining 5904. Zero counts as a failure, or the loop could spin forever.
bool write_all(Platform& os, int handle, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const long n = os.write(handle, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Syncs the directory of `name` where the platform lets one be opened (some file systems
// cannot; the rename stands either way).
void sync_directory_of(Platform& os, const std::string& name) {
  const std::size_t slash = name.rfind('/');
  // "report.json" gives ".", "out/report.json" gives "out", and "/report.json" needs its own case
  // because the part before its slash is empty.
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : name.substr(0, slash);
  const int handle = os.open_read_only(directory.c_str());
  if (handle < 0) return;
  (void)os.sync(handle);
  (void)os.close(handle);
}

}  // namespace

// The clock starts here, and run_with_options builds the report after the backup, so the total in
// the document leaves the backup's time out.
RunReport::RunReport(std::string parameter_file, std::string report)
    : parameter_file_(std::move(parameter_file)),
      report_(std::move(report)),
      began_(Clock::now()) {}

// Takes no lock itself; its callers already hold lock_. Without a progress line progress_ is null
// and the pass is dropped.
void RunReport::show_pass(std::string pass) {
  if (progress_ != nullptr) progress_->set_pass(std::move(pass));
}

void RunReport::data_file_begin(const char* name) {
  const std::lock_guard<std::mutex> hold(lock_);
  DataFile d;
  d.name = name;
  d.began = Clock::now();
  data_files_.push_back(std::move(d));
}

void RunReport::data_file_rescan(const char* name) {
  const std::lock_guard<std::mutex> hold(lock_);
  // Marks the file at once, so that a run that stops before data_file_done still reports it as
  // rescanned.
  if (!data_files_.empty()) data_files_.back().rescanned = true;
  show_pass(std::string("rescan of ") + name);
}

void RunReport::data_file_done(const char* /*name*/, bool rescanned, long active, long deleted) {
  const std::lock_guard<std::mutex> hold(lock_);
  // Clears the pass before the check below, so the progress line is reset even when no data file
  // was begun.
  show_pass("");
  if (data_files_.empty()) return;
  DataFile& d = data_files_.back();
  d.rescanned = rescanned;
  d.finished = true;
  d.active = active;
  d.deleted = deleted;
  d.seconds = seconds_since(d.began);
}

// Call with lock_ held. The pointer leads into the vector of the last data file's indexes, so it
// must not be kept past the lock: the next index_begin may move them.
RunReport::Index* RunReport::find_index(const std::string& name) {
  if (data_files_.empty()) return nullptr;
  for (Index& index : data_files_.back().indexes) {
    if (index.name == name) return &index;
  }
  return nullptr;
}

// Finds the member or adds it, so a duplicate may arrive before the member's build is done. Call
// with lock_ held; adding another member may invalidate the reference.
RunReport::Member& RunReport::member_of(Index& index, int number) {
  for (Member& m : index.members) {
    if (m.number == number) return m;
  }
  // The -1 makes entries null in the report until member_done supplies the number.
  index.members.push_back(Member{number, -1, false, {}});
  return index.members.back();
}

void RunReport::index_begin(const char* name, int ordinal, int count) {
  const std::lock_guard<std::mutex> hold(lock_);
  // Reads like "loading A.IDX, index 2 of 5". When builds run at once, the one begun last is
  // shown.
  show_pass(std::string("loading ") + name + ", index " + std::to_string(ordinal) + " of " +
            std::to_string(count));
  if (data_files_.empty()) return;
  Index index;
  index.name = name;
  index.ordinal = ordinal;
  index.count = count;
  index.began = Clock::now();
  data_files_.back().indexes.push_back(std::move(index));
}

void RunReport::index_done(const char* name, IndexAction action, long entries) {
  const std::lock_guard<std::mutex> hold(lock_);
  Index* index = find_index(name);
  if (index == nullptr) return;
  // Setting the action is also what marks the index as finished in the report.
  index->action = action_name(action);
  index->entries = entries;
  index->seconds = seconds_since(index->began);
}

void RunReport::member_done(const char* name, int member, long entries) {
  const std::lock_guard<std::mutex> hold(lock_);
  Index* index = find_index(name);
  if (index == nullptr) return;
  Member& m = member_of(*index, member);
  m.entries = entries;
  m.finished = true;
  // An index's time runs to the end of its last member.
  index->seconds = seconds_since(index->began);
}

void RunReport::duplicate_rejected(const char* name, int member, const std::uint8_t* key,
                                   int length, std::uint32_t position) {
  const std::lock_guard<std::mutex> hold(lock_);
  Index* index = find_index(name);
  if (index == nullptr) return;
  // The key is copied by length, so zero bytes inside it are kept and the caller's buffer is not
  // needed afterwards. The length must not be negative.
  Duplicate d{std::string(reinterpret_cast<const char*>(key), static_cast<std::size_t>(length)),
              position};
  // Member 0 stands for the index itself; other numbers go to that member's own list.
  if (member == 0) {
    index->duplicates.push_back(std::move(d));
  } else {
    member_of(*index, member).duplicates.push_back(std::move(d));
  }
}

void RunReport::fatal_stop(int number) {
  const std::lock_guard<std::mutex> hold(lock_);
  // The first fatal number is kept, and later ones do not replace it.
  if (fatal_ == 0) fatal_ = number;
}

void RunReport::run_end(int code, int file) {
  const std::lock_guard<std::mutex> hold(lock_);
  ended_ = true;
  code_ = code;
  file_ = file;
}

// Takes lock_ for the whole build, so it must not be called with the lock held. It sorts the
// stored indexes and members as it writes them, and so is not const.
std::string RunReport::document() {
  const std::lock_guard<std::mutex> hold(lock_);
  JsonWriter out;
  out.begin_object();
  out.key("schema");
  out.number(kSchema);
  out.key("program");
  out.string("qvault-rebuild");
  out.key("version");
  out.string(kProgramVersion);
  out.key("parameter_file");
  out.string(parameter_file_);
  verdict(out, fatal_, ended_, code_, file_);
  seconds(out, seconds_since(began_));
  out.key("data_files");
  out.begin_array();
  for (DataFile& d : data_files_) data_file_entry(out, d);
  out.end_array();
  out.end_object();
  return out.text();
}

// Call with lock_ held. Names are compared byte for byte, as given.
bool RunReport::names_a_run_file(const std::string& name) const {
  if (name == parameter_file_) return true;
  for (const DataFile& d : data_files_) {
    if (name == d.name) return true;
    for (const Index& index : d.indexes) {
      if (name == index.name) return true;
    }
  }
  return false;
}

void RunReport::write(Platform& os) {
  if (report_.empty() || written_) return;
  // Set before the work, so that a refused or failed attempt is not repeated by a later call.
  written_ = true;
  const std::string text = document();
  // Beside the report, so the rename stays within one directory and an earlier report is left
  // alone until the new one is complete.
  const std::string temporary = report_ + ".tmp";
  bool refused = false;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    // Both names are checked, since creating the temporary file would empty a file of that name
    // and the rename would replace the other. With a report "A", a data file "A.tmp" is enough to
    // refuse.
    refused = names_a_run_file(report_) || names_a_run_file(temporary);
  }
  if (refused) {
    const std::string line = "qvault-rebuild: the report " + report_ +
                             " was not written (it names a file of the run); the run and its "
                             "verdict stand\n";
    os.error_write(line.data(), line.size());
    return;
  }
  const char* failed = nullptr;
  // Remembers whether this call created the temporary file; if not, the removal at the end must
  // leave that name alone.
  bool made = false;
  {
    const int handle = os.create_truncate(temporary.c_str());
    made = handle >= 0;
    if (!made) {
      failed = "it cannot be created";
    } else {
      if (!write_all(os, handle, text)) failed = "a write failed";
      // The sync comes before the rename, so that after a crash the report's name does not lead to
      // contents that never reached the disk.
      if (failed == nullptr && !os.sync(handle)) failed = "its sync failed";
      // close() stands first in the condition so that it runs even after a failed write or sync;
      // the earlier reason is the one kept.
      if (!os.close(handle) && failed == nullptr) failed = "its close failed";
    }
  }
  if (failed == nullptr && !os.rename(temporary.c_str(), report_.c_str())) {
    failed = "it could not be renamed over the report";
  }
  if (failed == nullptr) {
    // The rename is an entry in the directory, which needs a sync of its own to last through a
    // crash.
    sync_directory_of(os, report_);
    return;
  }
  if (made) (void)os.remove(temporary.c_str());
  const std::string line = "qvault-rebuild: the report " + report_ + " was not written (" +
                           temporary + ": " + failed + "); the run and its verdict stand\n";
  os.error_write(line.data(), line.size());
}

}  // namespace qv
