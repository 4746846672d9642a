// rebuild/index_examine.cc: the examination of one index file and the rebuild of its members.
// An index is never repaired in place: it is kept as it is (apart from a corrected extension
// size) or removed, created anew from the parameter file's figures and reloaded from the data
// records, host first, then each member in its own open-load-close cycle.
//
// Crash windows: from the re-open of a re-created index until its close, and from the member
// step's open until its close, the host's update_flag is 0xFF on disk. Whatever stops the run in
// between (a failed load, a fatal stop, an interruption) leaves a file that the next run's open
// refuses, and so re-creates, instead of an empty or half-loaded index that it would keep.
#include "rebuild/index_examine.h"

#include <cstring>

#include "files/console.h"
#include "files/file_open.h"
#include "files/index_create.h"
#include "files/transfer.h"
#include "rebuild/accept_value.h"
#include "rebuild/index_owner.h"
#include "rebuild/key_loader.h"
#include "rebuild/link_refusal.h"

namespace qv {
namespace {

// Compares the host header of an open index file with its index line, correcting every field
// that differs in the image in memory (nothing is written here). A different extension size
// sets header_rewrite_needed; it alone does not make the index unusable. Returns 1 when node
// size, key length, key type, duplicate flag and member count all agreed, else 0.
std::int16_t check_index_header(Engine& e, RebuildContext& r, FileControlBlock& block,
                                std::int16_t key_length, std::int16_t key_type,
                                std::int16_t duplicate_flag, std::int16_t member_count,
                                std::uint16_t extension_size) {
  FileHeader& h = block.header;
  std::int16_t agreed = 1;

  std::uint16_t node_size = h.node_size();
  if (accept_value(node_size, static_cast<std::uint16_t>(pool_node_size(e)), "node size") == 0) {
    h.set_node_size(node_size);
    agreed = 0;
  }
  std::int16_t length = h.key_length();
  if (accept_value(length, key_length, "key length") == 0) {
    h.set_key_length(length);
    agreed = 0;
  }
  std::uint8_t type = h.key_type();
  if (accept_value_8(type, key_type, "key type") == 0) {
    h.set_key_type(type);
    agreed = 0;
  }
  std::uint8_t duplicates = h.duplicate_flag();
  if (accept_value_8(duplicates, duplicate_flag, "duplicate flag") == 0) {
    h.set_duplicate_flag(duplicates);
    agreed = 0;
  }
  std::int16_t members = h.member_count();
  if (accept_value(members, member_count, "# of additional indices") == 0) {
    h.set_member_count(members);
    agreed = 0;
  }
  std::uint16_t extension = h.extension_size();
  if (accept_value(extension, extension_size, "file size extension") == 0) {
    h.set_extension_size(extension);
    r.header_rewrite_needed = 1;
  }
  return agreed;
}

// What the header check does not see but the keep decision needs: the file is an index file,
// and each member slot holds a defined member (stamp 97, member_number k). Index creation leaves
// the slots zero until each member is defined, so a file whose member step never ran is
// re-created rather than kept with undefined members.
bool structure_is_sound(const Engine& e, std::int16_t n) {
  const FileHeader& h = e.file_blocks[n].header;
  if (h.file_type() != kFileTypeIndex) return false;
  for (std::int16_t k = 1; k <= h.member_count(); ++k) {
    const FileHeader& member = e.file_blocks[n + k].header;
    if (member.header_version() != kHeaderVersionCurrent || member.member_number() != k) {
      return false;
    }
  }
  return true;
}

// Whether the name is the parameter file's or a data or index file name that the run has
// already used: such a file must never be opened, kept, removed or re-created as this index.
bool name_in_use(const RebuildContext& r, const char* name) {
  if (std::strncmp(name, r.parameter_file_name, kFileNameSize) == 0) return true;
  const std::int16_t count =
      r.used_name_count < kMaxFileNumbers ? r.used_name_count : std::int16_t{kMaxFileNumbers};
  for (std::int16_t i = 0; i < count; ++i) {
    if (std::strncmp(name, r.used_names[i], kFileNameSize) == 0) return true;
  }
  return false;
}

// Whether a file of that name exists and begins with a data file header: file_type 0 or 2 under
// a stamp from 1 to 97. The header is read through a block of its own (never one of the
// engine's), outside the handle budget, and nothing is written. Such a file is some
// application's data file, not a stale index, whatever its update flag says.
bool holds_data_file(Engine& e, const char* name) {
  FileControlBlock probe{};
  if (!store_file_name(probe, name)) return false;
  probe.header.set_file_mode(kModePermanent);
  probe.handle = open_handle(e, probe, kModePermanent);
  if (probe.handle < 0) return false;
  FileHeader h;
  const Status rc = transfer(e, Direction::kRead, probe, 0, h.bytes.data(), kFileHeaderSize);
  (void)close_handle(e, probe);
  if (rc != kOk) return false;
  const std::int16_t type = h.file_type();
  const std::int16_t version = h.header_version();
  return (type == kFileTypeFixed || type == kFileTypeVariable) && version >= 1 &&
         version <= kHeaderVersionCurrent;
}

// The mode of the rebuild's own re-open of a re-created index. The rebuild writes that file, so
// the read-only bit (8) is dropped, and with it bit 1, which open_file drops whenever bit 8 comes
// with it: creation stores neither, and a read-only re-open would refuse the first key with
// READ_ONLY_ERR (54) after the old index had already been removed.
std::uint16_t rebuild_open_mode(std::uint16_t mode) {
  if ((mode & kModeReadOnly) != 0) {
    mode = static_cast<std::uint16_t>(mode & ~(kModeReadOnly | kModeNoBehaviour));
  }
  return mode;
}

// The number of key entries of index f (host or member); 0 on failure with engine_error set.
std::int32_t entry_count(Engine& e, std::int16_t f) {
  e.errors.engine_error = kOk;
  const FileAccess access = access_file(e, f);
  if (access.block == nullptr) return 0;
  FileControlBlock* const block = access.block;
  if (block->header.file_type() == kFileTypeFixed) {
    set_engine_error(e, FILE_TYPE_ERR);
    return 0;
  }
  return block->header.active_count();
}

}  // namespace

namespace {

// What the examination learnt of an index file's name before it decides: whether the name fits
// a block, and whether it names some application's data file (looked for only where it matters).
struct IndexName {
  bool short_name = false;
  bool looked = false;
  bool data_file_named = false;
};

// Whether index line `index` may keep its file: the data file was left alone, and the file opens
// with a header that agrees with the line and a sound structure. A file kept stays open.
bool index_file_kept(Engine& e, RebuildContext& r, const IndexLine& index, const IndexName& name) {
  if (r.data_file_compacted != 0 || r.data_file_rebuilt != 0 || name.data_file_named) return false;
  const std::int16_t n = index.key_number;
  if (open_file(e, n, index.index_file_name, static_cast<std::uint16_t>(index.file_mode)) != kOk) {
    return false;
  }
  FileControlBlock& block = e.file_blocks[n];
  const bool keep = check_index_header(e, r, block, index.key_length, index.key_type,
                                       index.duplicate_flag, index.member_count,
                                       static_cast<std::uint16_t>(index.extension_size)) == 1 &&
                    structure_is_sound(e, n);
  if (!keep) (void)close_file(e, n);
  return keep;
}

// The kept index file's header is written when it was corrected, and the file closed.
Status close_kept_index(Engine& e, RebuildContext& r, const IndexLine& index) {
  const std::int16_t n = index.key_number;
  if (r.header_rewrite_needed != 0) {
    if (Status rc = write_headers(e, e.file_blocks[n]); rc != kOk) {
      return set_rebuild_error(e, rc, n);
    }
  }
  r.members_rebuild_needed = 0;
  print(e, "\nNo index file rebuild necessary.");
  if (e.events != nullptr) {
    // The open header's count: read from the block as it stands, no file access.
    e.events->index_done(index.index_file_name, RunEvents::IndexAction::kKept,
                         static_cast<long>(e.file_blocks[n].header.active_count()));
  }
  return set_rebuild_error(e, close_file(e, n), n);
}

// Removes the index file, creates it anew for its line, and opens it for the load, marked as
// being updated: 0, or the failure with the verdict set.
Status recreate_index_file(Engine& e, const DataFileLine& data, const IndexLine& index,
                           const IndexName& name) {
  const std::int16_t n = index.key_number;
  const char* index_file_name = index.index_file_name;
  const auto file_mode = static_cast<std::uint16_t>(index.file_mode);
  IndexOwner owner;
  if (name.short_name) {
    if (name.looked ? name.data_file_named : holds_data_file(e, index_file_name)) {
      return set_rebuild_error(e, FILE_EXISTS_ERR, n);
    }
    owner = owner_for_index(e, index_file_name, data.data_file_name);
    // A missing file is the normal case; a file that cannot be removed makes the creation fail
    // with FILE_EXISTS_ERR (18).
    note_change(e);
    (void)e.os.remove(index_file_name);
  }
  // The creation never follows a symbolic link, one put at the name since the removal included.
  Status created = create_index_file(e, n, index_file_name, index.key_length, index.key_type,
                                     index.duplicate_flag, index.member_count,
                                     static_cast<std::uint16_t>(index.extension_size), file_mode);
  if (created == kOk) {
    give_index_owner(e, e.file_blocks[n].handle, owner, index_file_name, data.data_file_name);
  } else {
    (void)report_link(e, index_file_name, created);
  }
  if (created == kOk) created = close_file(e, n);
  if (created == kOk) created = open_file(e, n, index_file_name, rebuild_open_mode(file_mode));
  if (created != kOk) {
    return set_rebuild_error(e, created, n);
  }
  if (Status rc = mark_updated(e, e.file_blocks[n]); rc != kOk) {
    return set_rebuild_error(e, rc, n);
  }
  return kOk;
}

}  // namespace

Status examine_index_file(NodePool& pool, RebuildContext& r, const DataFileLine& data,
                          const IndexLine& index) {
  Engine& e = pool.e;
  const char* index_file_name = index.index_file_name;
  const std::int16_t n = index.key_number;
  print(e, "\n\nExamining index file %s.", index_file_name);
  r.header_rewrite_needed = 0;

  // An index file named like the parameter file or a data or index file of this run would be
  // opened, kept or removed in that file's place: removing it would delete a data file that was
  // just repaired, or the index that an earlier line has just built.
  if (name_in_use(r, index_file_name)) return set_rebuild_error(e, FILE_EXISTS_ERR, n);
  record_used_name(r, index_file_name);

  // The parameter file reader takes names of at most 31 characters. A longer one could not be
  // looked at through a block, so it is not removed either; the creation refuses it with
  // CREATE_FAILED_ERR (16).
  IndexName name;
  name.short_name =
      strnlen(index_file_name, kFileNameSize) < static_cast<std::size_t>(kFileNameSize);
  // Some application's data file named by this line is refused below, and must not be opened
  // as an index on the way: the keep decision's open would store the line's mode in its header.
  if (r.data_file_compacted == 0 && r.data_file_rebuilt == 0 && name.short_name) {
    name.data_file_named = holds_data_file(e, index_file_name);
    name.looked = true;
  }

  if (index_file_kept(e, r, index, name)) return close_kept_index(e, r, index);

  print(e, "\n\nRebuilding index file ");
  if (Status rc = recreate_index_file(e, data, index, name); rc != kOk) return rc;
  r.members_rebuild_needed = 1;

  if (Status rc = load_keys(pool, r, n, data.data_file_number, data.data_file_name); rc != kOk) {
    return rc;
  }
  const long entries = static_cast<long>(entry_count(e, n));
  print(e, "\nIndex file rebuild complete (%ld entries).", entries);
  if (e.events != nullptr) {
    e.events->index_done(index_file_name,
                         r.data_file_compacted == 0 && r.data_file_rebuilt == 0
                             ? RunEvents::IndexAction::kRebuilt
                             : RunEvents::IndexAction::kRecreated,
                         entries);
  }
  return set_rebuild_error(e, close_file(e, n), n);
}

Status rebuild_member_index(NodePool& pool, RebuildContext& r, const DataFileLine& data,
                            const IndexLine& index, const MemberLine& line, std::int16_t k) {
  Engine& e = pool.e;
  const std::int16_t n = index.key_number;
  print(e, "\n\nRebuilding additional index #%d ", k);
  // Mode 2 keeps the index file outside the handle budget for the whole member load.
  if (Status rc = open_file(e, n, index.index_file_name, kModePermanent); rc != kOk) {
    return set_rebuild_error(e, rc, n);
  }
  FileControlBlock& host = e.file_blocks[n];
  const std::int16_t members = host.header.member_count();
  // The verdict's file is then the member count, or below the member's ordinal k: the note
  // names the index file itself.
  if (k < 1 || k > members) {
    note_failure(e, MEMBER_ERR, Operation::kOpen, host, true);
    return set_rebuild_error(e, MEMBER_ERR, members);
  }

  // open_file made every member 'y'; member k is defined again from nothing.
  const std::int16_t member = static_cast<std::int16_t>(n + k);
  e.file_blocks[member].status = kMemberUndefined;
  if (Status rc = mark_updated(e, host); rc != kOk) return set_rebuild_error(e, rc, n);
  if (Status rc = define_member(e, n, line.key_length, line.key_type, line.duplicate_flag, k);
      rc != kOk) {
    if (e.failure.code != rc) note_failure(e, rc, Operation::kCreate, host, true);
    return set_rebuild_error(e, rc, k);
  }

  if (Status rc = load_keys(pool, r, member, data.data_file_number, data.data_file_name);
      rc != kOk) {
    return rc;
  }
  const long entries = static_cast<long>(entry_count(e, member));
  print(e, "\nAdditional index member rebuild complete (%ld entries).", entries);
  if (e.events != nullptr) e.events->member_done(index.index_file_name, k, entries);
  // The close writes the host's header, with update_flag 0, before the member headers. Stopped
  // between the two, it would leave a clean host in front of member k's empty header of the
  // definition, and the next run would keep the empty member. Writing every header now, while
  // the flag is still 0xFF, puts member k's final header on disk first; the close then writes
  // the same member headers again.
  if (Status rc = write_headers(e, e.file_blocks[n]); rc != kOk) {
    return set_rebuild_error(e, rc, n);
  }
  return set_rebuild_error(e, close_file(e, n), n);
}

}  // namespace qv
