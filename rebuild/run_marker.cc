// rebuild/run_marker.cc: the marker of a run in progress (see run_marker.h for the design).
// The marker goes through the platform directly, never through a file block: it is no engine
// file and takes no file number.
//
// Durability. The marker is synced before the first change of the run, so that no change can
// reach the disk without it. At the end every file the run opened is synced before the marker
// goes: a sync flushes the file, whichever handle wrote it, so one sync per file through a fresh
// read-only handle does what a sync before every close would do, at the cost of one sync per
// file instead of one per close. Directories are synced too (the creation and removal of index
// files, the marker's own creation), where the platform can open a directory; where it cannot,
// the file system's own ordering of directory changes is relied upon.
#include "rebuild/run_marker.h"

#include <cstdio>
#include <cstring>

#include "rebuild/link_refusal.h"

namespace qv {
namespace {

constexpr char kMarkerText[] =
    "qvault-rebuild has not finished a run over this parameter file. The next run rescans every "
    "data file and re-creates every index.\n";
constexpr char kEndPrefix[] = "end of data ";
constexpr std::size_t kEndPrefixLength = sizeof kEndPrefix - 1;
// A marker holds its text and at most one line per data file; anything longer is no marker of
// this program's, and only its first bytes are read.
constexpr std::size_t kMarkerReadBytes = 4096;

// The directory part of a file name ("." when it has none, "/" for a file at the root), in a
// field as long as the names it is taken from.
void directory_of(const char* name, char (&directory)[kMarkerNameSize]) {
  const char* slash = std::strrchr(name, '/');
  if (slash == nullptr) {
    std::strcpy(directory, ".");
    return;
  }
  const std::size_t length = slash == name ? 1 : static_cast<std::size_t>(slash - name);
  std::memcpy(directory, name, length);
  directory[length] = '\0';
}

// Syncs a directory where the platform lets one be opened; some file systems cannot, and the
// result is not relied upon.
void sync_directory_of(Platform& os, const char* name) {
  char directory[kMarkerNameSize];
  directory_of(name, directory);
  const int handle = os.open_read_only(directory);
  if (handle < 0) return;
  (void)os.sync(handle);
  (void)os.close(handle);
}

// The name in a block, when the block holds one: a terminated name that is not empty.
const char* block_name(const FileControlBlock& block) {
  if (block.file_name[0] == '\0') return nullptr;
  if (std::memchr(block.file_name, '\0', sizeof block.file_name) == nullptr) return nullptr;
  return block.file_name;
}

// Whether a block before `i` names the same file, or a file in the same directory.
bool named_before(const Engine& e, int i, const char* name) {
  for (int j = 0; j < i; ++j) {
    const char* other = block_name(e.file_blocks[j]);
    if (other != nullptr && std::strcmp(other, name) == 0) return true;
  }
  return false;
}
bool directory_before(const Engine& e, int i, const char* name) {
  char directory[kMarkerNameSize];
  directory_of(name, directory);
  for (int j = 0; j < i; ++j) {
    const char* other = block_name(e.file_blocks[j]);
    if (other == nullptr) continue;
    char other_directory[kMarkerNameSize];
    directory_of(other, other_directory);
    if (std::strcmp(other_directory, directory) == 0) return true;
  }
  return false;
}

// The names of the run's files: an index line named like the marker is then refused as one that
// names a file the run already uses. A marker name of more than 31 characters cannot be an index
// file name (the parameter file reader refuses those), and is not recorded.
void record_marker_name(RebuildContext& r, const char* marker) {
  if (std::strlen(marker) >= static_cast<std::size_t>(kFileNameSize)) return;
  if (r.used_name_count < 0 || r.used_name_count >= kMaxFileNumbers) return;
  std::strcpy(r.used_names[r.used_name_count], marker);
  r.used_name_count = static_cast<std::int16_t>(r.used_name_count + 1);
}

}  // namespace

RunMarker::RunMarker(const char* parameter_file_name) {
  (void)marker_name_of(parameter_file_name, name_);
}

Status RunMarker::begin(Engine& e, RebuildContext& r) {
  if (begun_) return kOk;
  begun_ = true;
  Platform& os = e.os;
  // The driver refuses parameter file names of 32 or more characters before it gets here.
  if (name_[0] == '\0') return set_rebuild_error(e, CREATE_FAILED_ERR, 0);
  record_marker_name(r, name_);
  // A symbolic link at the marker's name is no marker: it is neither read, nor created, nor
  // written through (the run would append its ends of data to the link's target). The run stops
  // before any change, as when the marker cannot be created.
  if (report_link(e, name_, CREATE_FAILED_ERR)) {
    note_failure(e, CREATE_FAILED_ERR, Operation::kCreate, Subject::kRunMarker, name_, true);
    e.failure.reason = "a symbolic link stands at its name";
    return set_rebuild_error(e, CREATE_FAILED_ERR, 0);
  }

  // A look that fails reads as "no marker": the platform cannot tell a missing file from an
  // open that failed. The causes that refuse an existing marker's open (a missing permission, no
  // free handle) refuse its creation below too, and the run then stops with CREATE_FAILED_ERR
  // (16).
  if (const int found = os.open_read_only(name_); found >= 0) {
    // An earlier run stopped before its end. The marker is on disk already; it stays until this
    // run has finished.
    read_ends(os, found);
    (void)os.close(found);
    r.rebuild_forced = 1;
    return kOk;
  }

  // A new file or none: a link put at the name since the look above is not followed.
  const int handle = os.create_new(name_);
  if (handle < 0) {
    note_failure(e, CREATE_FAILED_ERR, Operation::kCreate, Subject::kRunMarker, name_);
    (void)report_link(e, name_, CREATE_FAILED_ERR);
    return set_rebuild_error(e, CREATE_FAILED_ERR, 0);
  }
  created_ = true;
  const auto length = static_cast<long>(sizeof kMarkerText - 1);
  const bool written = os.write(handle, kMarkerText, sizeof kMarkerText - 1) == length;
  const bool on_disk = settle_marker_write(e, handle, written);
  // A marker that may not be on disk protects nothing: the run stops before its first change.
  // The file, if it exists, stays: at worst it makes the next run repair everything.
  if (!on_disk) return set_rebuild_error(e, CREATE_FAILED_ERR, 0);
  sync_directory_of(os, name_);
  return kOk;
}

bool RunMarker::withdraw(Engine& e) {
  if (!created_) return false;
  created_ = false;
  // Not synced: should the removal be lost, the marker costs the next run a full repair.
  return e.os.remove(name_);
}

bool RunMarker::remember_end(const char* name, std::size_t length, std::uint32_t end) {
  if (length == 0 || length >= static_cast<std::size_t>(kFileNameSize)) return false;
  for (int i = 0; i < end_count_; ++i) {
    if (std::strlen(ends_[i].name) == length && std::memcmp(ends_[i].name, name, length) == 0) {
      return false;  // the first record stands
    }
  }
  if (end_count_ >= kMaxFileNumbers) return false;
  RecordedEnd& slot = ends_[end_count_++];
  std::memcpy(slot.name, name, length);
  slot.name[length] = '\0';
  slot.end = end;
  return true;
}

// Reads the lines "end of data E NAME\n" of a marker; every other line, and one not written
// whole, is passed over.
bool RunMarker::settle_marker_write(Engine& e, int handle, bool written) {
  Platform& os = e.os;
  if (!written) note_failure(e, CREATE_FAILED_ERR, Operation::kWrite, Subject::kRunMarker, name_);
  const bool synced = written && os.sync(handle);
  if (written && !synced) {
    note_failure(e, CREATE_FAILED_ERR, Operation::kSync, Subject::kRunMarker, name_);
  }
  const bool closed = os.close(handle);
  if (synced && !closed) {
    note_failure(e, CREATE_FAILED_ERR, Operation::kClose, Subject::kRunMarker, name_);
  }
  return synced && closed;
}

void RunMarker::read_ends(Platform& os, int handle) {
  char text[kMarkerReadBytes];
  std::size_t length = 0;
  while (length < sizeof text) {
    const long n = os.read(handle, text + length, sizeof text - length);
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  std::size_t at = 0;
  while (at < length) {
    const char* line = text + at;
    const auto* newline = static_cast<const char*>(std::memchr(line, '\n', length - at));
    if (newline == nullptr) break;  // not written whole
    const auto line_length = static_cast<std::size_t>(newline - line);
    at += line_length + 1;
    if (line_length <= kEndPrefixLength || std::memcmp(line, kEndPrefix, kEndPrefixLength) != 0) {
      continue;
    }
    std::size_t i = kEndPrefixLength;
    std::uint64_t end = 0;
    const std::size_t digits_from = i;
    while (i < line_length && line[i] >= '0' && line[i] <= '9' && i - digits_from < 10) {
      end = end * 10 + static_cast<std::uint64_t>(line[i] - '0');
      ++i;
    }
    if (i == digits_from || end > 0xFFFFFFFFu || i >= line_length || line[i] != ' ') continue;
    ++i;
    const char* name = line + i;
    const std::size_t name_length = line_length - i;
    bool plain = name_length > 0;
    for (std::size_t k = 0; k < name_length; ++k) {
      const auto c = static_cast<unsigned char>(name[k]);
      if (c <= ' ' || c == 0x7F) plain = false;
    }
    if (plain) (void)remember_end(name, name_length, static_cast<std::uint32_t>(end));
  }
}

bool RunMarker::recorded_end(const char* name, std::uint32_t& end) const {
  for (int i = 0; i < end_count_; ++i) {
    if (std::strncmp(ends_[i].name, name, kFileNameSize) == 0) {
      end = ends_[i].end;
      return true;
    }
  }
  return false;
}

Status RunMarker::record_end(Engine& e, const char* name, std::uint32_t end) {
  const std::size_t length = strnlen(name, kFileNameSize);
  if (!remember_end(name, length, end)) return kOk;
  char line[kEndPrefixLength + 11 + kFileNameSize + 2];
  const int n = std::snprintf(line, sizeof line, "%s%lu %s\n", kEndPrefix,
                              static_cast<unsigned long>(end), ends_[end_count_ - 1].name);
  Platform& os = e.os;
  note_change(e);
  // The marker this run found or made; a link put in its place since is not written through.
  const int handle = os.open_no_follow(name_);
  if (handle < 0) {
    note_failure(e, CREATE_FAILED_ERR, Operation::kOpen, Subject::kRunMarker, name_);
    (void)report_link(e, name_, CREATE_FAILED_ERR);
    return set_engine_error(e, CREATE_FAILED_ERR);
  }
  const long long size = os.file_size(handle);
  const bool written = size >= 0 && size < 0x7FFFFFFF &&
                       os.seek(handle, static_cast<std::uint32_t>(size)) &&
                       os.write(handle, line, static_cast<std::size_t>(n)) == n;
  if (!settle_marker_write(e, handle, written)) {
    end_count_ -= 1;  // not on disk: the file is not extended, and nothing stands recorded
    return set_engine_error(e, CREATE_FAILED_ERR);
  }
  return kOk;
}

Status RunMarker::finish(Engine& e) {
  if (!begun_ || e.file_blocks == nullptr) return kOk;
  Platform& os = e.os;
  for (int i = 0; i < e.file_count; ++i) {
    const char* name = block_name(e.file_blocks[i]);
    if (name == nullptr || named_before(e, i, name)) continue;
    const auto file = static_cast<std::int16_t>(i);
    const int handle = os.open_read_only(name);
    if (handle < 0) {
      note_failure(e, OPEN_FAILED_ERR, Operation::kOpen, e.file_blocks[i]);
      return set_rebuild_error(e, OPEN_FAILED_ERR, file);
    }
    const bool synced = os.sync(handle);
    if (!synced) note_failure(e, WRITE_FAILED_ERR, Operation::kSync, e.file_blocks[i]);
    (void)os.close(handle);  // the sync decides; a refused close still releases the handle
    if (!synced) return set_rebuild_error(e, WRITE_FAILED_ERR, file);
  }
  for (int i = 0; i < e.file_count; ++i) {
    const char* name = block_name(e.file_blocks[i]);
    if (name == nullptr || directory_before(e, i, name)) continue;
    sync_directory_of(os, name);
  }
  // A marker that cannot be removed costs the next run a full repair and nothing else.
  (void)os.remove(name_);
  return kOk;
}

}  // namespace qv
