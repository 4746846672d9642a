// files/file_open.cc: header reads and writes, open and close by file number, the update flag.
// The header image in the block is the file's live state; it reaches the disk when a file is
// created, when an open changes its mode, at the first change after an open and at the close.
#include "files/file_open.h"

#include "files/open_rules.h"
#include "files/transfer.h"

namespace qv {
namespace {

constexpr std::uint16_t kHeaderBytes = kFileHeaderSize;

Status read_header_at(Engine& e, FileControlBlock& host, int k) {
  return transfer(e, Direction::kRead, host, static_cast<std::uint32_t>(kFileHeaderSize * k),
                  (&host)[k].header.bytes.data(), kHeaderBytes);
}

// Member headers are read only for an index whose member count is 1 to 31 and whose last
// member's block lies inside the table; anything else is left for open_file to refuse.
Status read_member_headers(Engine& e, FileControlBlock& host) {
  const std::int16_t members = host.header.member_count();
  if (host.header.file_type() != kFileTypeIndex || members < 1 || members > 31 ||
      &host - e.file_blocks + members >= e.file_count) {
    return kOk;
  }
  for (int k = 1; k <= members; ++k) {
    if (auto rc = read_header_at(e, host, k); rc != kOk) return rc;
  }
  return kOk;
}

// The host header's rules (files/open_rules.h), then what the file table adds: the members'
// file numbers inside the table, and their blocks free. 0 when the header may be opened at n.
Status check_host_header(const Engine& e, std::int16_t n, const FileHeader& h) {
  if (auto rc = open_refusal(h, open_limits(e)); rc != kOk) return rc;
  const std::int16_t members = h.member_count();
  if (n + members >= e.file_count) return FILE_NUMBER_RANGE_ERR;
  for (int k = 1; k <= members; ++k) {
    if (e.file_blocks[n + k].status != kFileClosed) return FILE_NUMBER_IN_USE_ERR;
  }
  return kOk;
}

}  // namespace

Status read_headers(Engine& e, FileControlBlock& block) {
  if (auto rc = read_header_at(e, block, 0); rc != kOk) return rc;
  return read_member_headers(e, block);
}

Status write_headers(Engine& e, FileControlBlock& block) {
  FileControlBlock& host = host_block(block);
  const std::int16_t members = member_span(e, host);
  for (int k = 0; k <= members; ++k) {
    if (auto rc =
            transfer(e, Direction::kWrite, host, static_cast<std::uint32_t>(kFileHeaderSize * k),
                     (&host)[k].header.bytes.data(), kHeaderBytes);
        rc != kOk) {
      return rc;
    }
  }
  return kOk;
}

Status mark_updated(Engine& e, FileControlBlock& block) {
  FileControlBlock& host = host_block(block);
  if (host.header.update_flag() != kUpdateFlagClean) return kOk;
  host.header.set_update_flag(kUpdateFlagInProgress);
  return write_headers(e, host);
}

Status check_read_only(Engine& e, FileControlBlock& block) {
  if ((host_block(block).header.file_mode() & kModeReadOnly) != 0) {
    return set_engine_error(e, READ_ONLY_ERR);
  }
  return kOk;
}

namespace {

// Takes a handle on the file `name` for block `block`. A name of more than 31 characters cannot
// be stored with its terminator, so no file can be opened by it: refused as a failed open,
// before any handle is taken.
Status open_block_handle(Engine& e, FileControlBlock& block, const char* name, std::uint16_t mode) {
  if (!store_file_name(block, name)) {
    note_failure(e, OPEN_FAILED_ERR, Operation::kOpen, Subject::kEngineFile, name, true);
    e.failure.reason = "its name has more than 31 characters";
    return set_engine_error(e, OPEN_FAILED_ERR);
  }
  block.use_stamp = 0;
  block.handle = open_handle(e, block, mode);
  if (block.handle < 0) {
    return note_failure(e, set_engine_error(e, OPEN_FAILED_ERR), Operation::kOpen, block);
  }
  return kOk;
}

// Reads the host header of the file opened at n, checks it, then reads its members' headers and
// checks every key type. A refusal is noted against the file; the handle stays open.
Status read_opened_headers(Engine& e, std::int16_t n, FileControlBlock& block) {
  Status rc = read_header_at(e, block, 0);
  if (rc == kOk) {
    rc = check_host_header(e, n, block.header);
    if (rc != kOk) note_failure(e, set_engine_error(e, rc), Operation::kOpen, block, true);
  }
  if (rc == kOk) rc = read_member_headers(e, block);
  if (rc == kOk) {
    const std::int16_t members = block.header.member_count();
    for (int k = 0; k <= members && rc == kOk; ++k) {
      rc = key_type_refusal((&block)[k].header.key_type());
      if (rc != kOk) note_failure(e, set_engine_error(e, rc), Operation::kOpen, block, true);
    }
  }
  return rc;
}

// The mode the file is opened in goes into its header, and to the disk unless it is read-only.
Status store_open_mode(Engine& e, FileControlBlock& block, std::uint16_t mode) {
  if (block.header.file_type() == kFileTypeVariable) {
    mode = static_cast<std::uint16_t>(mode | kModeVariable);
  }
  if (mode == block.header.file_mode()) return kOk;
  block.header.set_file_mode(mode);
  if ((mode & kModeReadOnly) != 0) return kOk;
  return write_headers(e, block);
}

// The host at n and its members take their file numbers and are open; the members share the
// host's handle.
void mark_open(Engine& e, std::int16_t n, FileControlBlock& block) {
  block.file_number = n;
  next_use_stamp(e, block);
  const std::int16_t members = block.header.member_count();
  for (int k = 0; k <= members; ++k) {
    FileControlBlock& b = e.file_blocks[n + k];
    b.file_number = static_cast<std::int16_t>(n + k);
    b.status = kFileOpen;
    if (k >= 1) {
      b.handle = -1;
      b.handle_budgeted = false;
    }
  }
}

}  // namespace

Status open_file(Engine& e, std::int16_t n, const char* name, std::uint16_t mode) {
  e.errors.engine_error = 0;
  if (n < 0 || n >= e.file_count) return set_engine_error(e, FILE_NUMBER_RANGE_ERR);
  FileControlBlock& block = e.file_blocks[n];
  if (block.status != kFileClosed) return set_engine_error(e, FILE_NUMBER_IN_USE_ERR);
  if ((mode & kModeNoBehaviour) != 0 && (mode & kModeReadOnly) != 0) {
    mode = static_cast<std::uint16_t>(mode & ~kModeNoBehaviour);
  }
  if (auto rc = open_block_handle(e, block, name, mode); rc != kOk) return rc;
  Status rc = read_opened_headers(e, n, block);
  if (rc == kOk) rc = store_open_mode(e, block, mode);
  if (rc != kOk) {
    close_handle(e, block);
    return rc;
  }
  mark_open(e, n, block);
  return kOk;
}

Status close_file(Engine& e, std::int16_t n) {
  e.errors.engine_error = 0;
  if (n < 0 || n >= e.file_count) return set_engine_error(e, FILE_NUMBER_RANGE_ERR);
  FileControlBlock& host = e.file_blocks[n];
  if (host.status == kFileClosed) return set_engine_error(e, BLOCK_STATE_ERR);
  // A member is closed only with its host. A member still awaiting its definition ('m') is one
  // too, although its header image may be the zero image that creation leaves in the slot.
  if (host.header.member_number() > 0 || host.status == kMemberUndefined) {
    return set_engine_error(e, MEMBER_ERR);
  }
  const std::int16_t members = member_span(e, host);
  auto set_status = [&](char status) {
    for (int k = 0; k <= members; ++k) (&host)[k].status = status;
  };
  if (host.status == kFileVirtuallyClosed) {
    // The virtual close already flushed the file and wrote its headers.
    set_status(kFileClosed);
    return kOk;
  }
  // The nodes of an index, or of a variable-length data file's free-space index, go back first.
  if (host.header.file_type() != kFileTypeFixed && e.node_cache != nullptr) {
    if (auto rc = e.node_cache->release_file_nodes(host); rc != kOk) return rc;
  }
  set_status(kFileClosed);
  // The headers go out with update_flag 0 only after every modified node has been written.
  if (host.header.update_flag() != kUpdateFlagClean) {
    host.header.set_update_flag(kUpdateFlagClean);
    if (auto rc = write_headers(e, host); rc != kOk) return rc;
  }
  // Writes the platform still holds for the file go out before the close, and a failure there
  // is the failed write it is.
  if (!e.os.flush(host.handle)) {
    return note_failure(e, set_engine_error(e, WRITE_FAILED_ERR), Operation::kWrite, host);
  }
  if (close_handle(e, host) != 0) {
    return note_failure(e, set_engine_error(e, CLOSE_FAILED_ERR), Operation::kClose, host);
  }
  return kOk;
}

}  // namespace qv
