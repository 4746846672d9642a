// files/index_create.cc: creation of an index file and definition of its additional members.
// The file begins with a header area (host header at 0, member k's at 64 * k) rounded up to
// whole nodes; the first node follows it. Every node operation takes its limits from the
// geometry computed here.
#include "files/index_create.h"

#include <algorithm>
#include <cstring>

#include "files/file_open.h"
#include "files/open_rules.h"
#include "files/transfer.h"

namespace qv {
namespace {

std::uint16_t quotient(std::uint16_t dividend, std::uint16_t divisor) {
  // Only a key length below 1 (refused after the geometry) makes a divisor 0.
  if (divisor == 0) return 0;
  return static_cast<std::uint16_t>(dividend / divisor);
}

std::uint16_t engine_node_size(const Engine& e) {
  return static_cast<std::uint16_t>(pool_node_size(e));
}

// The checks on a key that both stages make, after the geometry is in the header, in this order.
// Keys are 1 to 32 bytes: open's key length rule, and a length below 1 would also leave the leaf
// geometry without meaning, so it is refused like one above 32. The key types are open's.
Status check_key(const FileHeader& h, std::int16_t key_length) {
  if (h.branch_max_keys() < 3) return KMIN_ERR;
  if (is_refused_key_length(key_length) || key_length < 1) return KEY_LENGTH_ERR;
  return key_type_refusal(h.key_type());
}

// The key and its geometry. The key type and duplicate flag are stored as bytes, and the checks
// and the geometry look at the stored bytes, which are what every later operation sees.
void set_key(Engine& e, FileHeader& h, std::int16_t key_length, std::int16_t key_type,
             std::int16_t duplicate_flag) {
  h.set_key_type(static_cast<std::uint8_t>(key_type));
  h.set_duplicate_flag(static_cast<std::uint8_t>(duplicate_flag));
  h.set_key_length(key_length);
  compute_node_geometry(h, engine_node_size(e), key_length, h.key_type(), h.duplicate_flag());
}

// Header fields that a new host and a new member share; the image is zero before.
void set_fresh_index(Engine& e, FileHeader& h) {
  h.set_header_version(e.header_version_current);
  h.set_file_type(kFileTypeIndex);
  h.set_update_flag(kUpdateFlagClean);
  h.set_active_count(0);
  h.set_addition_counter(0);
  h.set_root_node(0);
  h.set_reserved_44(0);
}

// The header area: A bytes of zeros at 0, A a whole number of nodes. A failed write is not
// reported by itself; the header write that follows meets the same fault.
void write_header_area(Engine& e, FileControlBlock& host, std::uint32_t area) {
  std::uint8_t zeros[512] = {};
  for (std::uint32_t at = 0; at < area;) {
    const auto piece = static_cast<std::uint16_t>(std::min<std::uint32_t>(sizeof zeros, area - at));
    if (transfer(e, Direction::kWrite, host, at, zeros, piece) != kOk) return;
    at += piece;
  }
}

// 0 when an index with `members` members may be created at file number `host_number`: 0 to 31
// members, the host and every member inside the table and free.
Status index_numbers_refusal(const Engine& e, std::int16_t host_number, std::int16_t members) {
  if (members < 0 || members > 31) return MEMBER_ERR;
  if (host_number < 0 || host_number + members >= e.file_count) return FILE_NUMBER_RANGE_ERR;
  for (int k = 0; k <= members; ++k) {
    if (e.file_blocks[host_number + k].status != kFileClosed) return FILE_NUMBER_IN_USE_ERR;
  }
  return kOk;
}

// Creates the file `name` for `host`, which must not exist yet, and leaves its handle in the
// block. A name of more than 31 characters cannot be stored with its terminator: the file cannot
// be created under it.
Status create_new_file(Engine& e, FileControlBlock& host, const char* name, std::uint16_t mode) {
  if (!store_file_name(host, name)) {
    note_failure(e, CREATE_FAILED_ERR, Operation::kCreate, Subject::kEngineFile, name, true);
    e.failure.reason = "its name has more than 31 characters";
    return set_engine_error(e, CREATE_FAILED_ERR);
  }
  // A symbolic link at the name is neither looked through nor created through: whoever can write
  // the directory could have put it there to make this run write some file elsewhere. One put
  // there after this look is refused by the creation itself (or, leading to a file, by the look
  // below with FILE_EXISTS_ERR, which opens and closes that file and writes nothing).
  if (e.os.is_symbolic_link(host.file_name)) {
    note_failure(e, CREATE_FAILED_ERR, Operation::kCreate, host, true);
    e.failure.reason = "a symbolic link stands at its name";
    return set_engine_error(e, CREATE_FAILED_ERR);
  }
  host.handle = open_handle(e, host, mode);
  if (host.handle >= 0) {
    close_handle(e, host);
    return note_failure(e, set_engine_error(e, FILE_EXISTS_ERR), Operation::kCreate, host, true);
  }
  host.handle = create_handle(e, host);
  if (host.handle < 0) {
    return note_failure(e, set_engine_error(e, CREATE_FAILED_ERR), Operation::kCreate, host);
  }
  return kOk;
}

// The header area's size: the host's header and each member's, rounded up to whole nodes.
std::uint32_t header_area_size(std::uint16_t node_size, std::int16_t members) {
  const std::uint32_t headers = static_cast<std::uint32_t>(kFileHeaderSize * (members + 1));
  return (headers + node_size - 1) / node_size * node_size;
}

// The member slots hold zero images until their members are defined: an undefined slot is
// then recognisable on disk, and its key type (0) passes the checks of a later open.
void clear_member_slots(Engine& e, std::int16_t host_number, std::int16_t members) {
  for (int k = 1; k <= members; ++k) {
    FileControlBlock& member = e.file_blocks[host_number + k];
    member.header.bytes.fill(0);
    member.handle = -1;
    member.handle_budgeted = false;
  }
}

}  // namespace

void compute_node_geometry(FileHeader& h, std::uint16_t node_size, std::int16_t key_length,
                           std::uint8_t key_type, std::uint8_t duplicate_flag) {
  // S: the stored key, with the count bytes of the compressed entry when they are selected.
  const auto stored = static_cast<std::uint16_t>(key_length + ((key_type & kLeadingCountBit) != 0 ? 1 : 0) +
                                                 ((key_type & kTrailingPadBit) != 0 ? 1 : 0));
  const auto branch_byte_limit = static_cast<std::uint16_t>(node_size - kNodeHeaderSize);
  const auto branch_entry = static_cast<std::uint16_t>(stored + 4);  // child pointer and key
  const std::uint16_t branch_max_keys = quotient(branch_byte_limit, branch_entry);
  std::uint16_t leaf_max_keys;
  std::uint16_t leaf_byte_limit;
  if (duplicate_flag == 1) {
    // Leaf entries are keys alone: the record position is inside the key.
    leaf_max_keys = quotient(branch_byte_limit, stored);
    leaf_byte_limit = static_cast<std::uint16_t>((leaf_max_keys - 1) * stored);
  } else {
    leaf_max_keys = branch_max_keys;
    leaf_byte_limit = static_cast<std::uint16_t>(leaf_max_keys * branch_entry - stored);
  }
  h.set_node_size(node_size);
  h.set_branch_byte_limit(branch_byte_limit);
  h.set_branch_max_keys(static_cast<std::int16_t>(branch_max_keys));
  h.set_leaf_max_keys(static_cast<std::int16_t>(leaf_max_keys));
  h.set_leaf_byte_limit(leaf_byte_limit);
}

Status create_index_file(Engine& e, std::int16_t n, const char* name, std::int16_t key_length,
                         std::int16_t key_type, std::int16_t duplicate_flag,
                         std::int16_t member_count, std::uint16_t extension_size,
                         std::uint16_t mode) {
  e.errors.engine_error = 0;
  const std::int16_t m = member_count;
  if (auto rc = index_numbers_refusal(e, n, m); rc != kOk) return set_engine_error(e, rc);
  mode = static_cast<std::uint16_t>(mode & ~(kModeNoBehaviour | kModeReadOnly));

  FileControlBlock& host = e.file_blocks[n];
  FileHeader& h = host.header;
  h.bytes.fill(0);  // fields an index does not use (record_length, delete_chain) stay zero
  set_key(e, h, key_length, key_type, duplicate_flag);
  if (auto rc = check_key(h, key_length); rc != kOk) return set_engine_error(e, rc);

  h.set_file_mode(mode);
  host.use_stamp = 0;
  if (auto rc = create_new_file(e, host, name, mode); rc != kOk) return rc;

  const std::uint32_t area = header_area_size(h.node_size(), m);
  set_fresh_index(e, h);
  h.set_extension_size(extension_size);
  h.set_logical_end(area - 1);
  h.set_physical_end(area - 1);
  h.set_member_count(m);
  h.set_member_number(0);
  host.status = kFileOpen;
  host.file_number = n;

  write_header_area(e, host, area);
  clear_member_slots(e, n, m);
  if (auto rc = write_headers(e, host); rc != kOk) return rc;

  next_use_stamp(e, host);
  for (int k = 1; k <= m; ++k) e.file_blocks[n + k].status = kMemberUndefined;
  return kOk;
}

Status define_member(Engine& e, std::int16_t n, std::int16_t key_length, std::int16_t key_type,
                     std::int16_t duplicate_flag, std::int16_t k) {
  e.errors.engine_error = 0;
  const FileAccess access = access_file(e, n);
  if (access.block == nullptr) return access.code;
  FileControlBlock* const host = access.block;
  if (host->header.file_type() != kFileTypeIndex) return set_engine_error(e, FILE_TYPE_ERR);
  if (k < 1 || k > host->header.member_count() || k > member_span(e, *host)) {
    return set_engine_error(e, MEMBER_ERR);
  }
  FileControlBlock& member = host[k];
  if (member.status != kMemberUndefined) return set_engine_error(e, FILE_NUMBER_IN_USE_ERR);

  FileHeader& h = member.header;
  h.bytes.fill(0);
  h.set_member_count(-1);
  h.set_member_number(k);
  member.handle = -1;
  member.handle_budgeted = false;
  set_key(e, h, key_length, key_type, duplicate_flag);
  if (auto rc = check_key(h, key_length); rc != kOk) return set_engine_error(e, rc);

  // A member has no space of its own: its nodes are allocated at the host's logical_end.
  set_fresh_index(e, h);
  h.set_file_mode(0xFFFF);
  h.set_extension_size(0xFFFF);
  h.set_logical_end(0xFFFFFFFF);
  h.set_physical_end(0xFFFFFFFF);
  member.use_stamp = 0;
  member.status = kFileOpen;
  member.file_number = static_cast<std::int16_t>(n + k);
  return write_headers(e, member);
}

}  // namespace qv
