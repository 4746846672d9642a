// platform/platform.h: the one path from the engine and the rebuild utility to the operating
// system. Console output, the parameter file's text stream, file handles, heap blocks and program
// exit all go through a Platform. It reports facts (handles, byte counts, -1, false) and never
// chooses an engine error code: turning facts into codes is the business of the file layer. The
// POSIX implementation is platform/posix_platform.cc (plain positioned I/O); the caches are
// platforms in front of it, each the one owner of its memory (platform/read_cache_platform.h,
// platform/write_back_platform.h, over one block store, platform/block_store.h), and they and any
// other platform that changes a few calls derive from platform/forwarding_platform.h. The
// interface holds what the engine and the programs call; what one cache alone needs (its sizes,
// its counters) stays on that cache.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// Which file a handle is open on, as the file system knows it: two handles on one file give the
// same identity whatever the names they were opened by.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Who owns a file, as the file system records it: the owning user and group, and the permission
// bits (read, write and execute for the user, the group and others: the mode's low 9 bits).
struct FileOwner {
  std::uint32_t user = 0;
  std::uint32_t group = 0;
  std::uint32_t permissions = 0;
  bool operator==(const FileOwner&) const = default;
};

// The operating system's reasons (errno values) for the failures a platform models without the
// system: the in-memory platform of the tests gives them as its last_error(). Defined with the
// POSIX platform.
struct OsErrors {
  int no_such_file;  // ENOENT
  int exists;        // EEXIST
  int link_loop;     // ELOOP: a symbolic link where none is followed
  int io;            // EIO
  int no_space;      // ENOSPC
  int no_memory;     // ENOMEM
  int permission;    // EACCES
};
const OsErrors& os_errors();

class Platform {
 public:
  virtual ~Platform() = default;

  // Console: writes `length` bytes to standard output exactly as given (zero bytes included).
  virtual void console_write(const char* text, std::size_t length) = 0;

  // Text streams (the parameter file). open_text returns a stream id >= 0, or -1 when the file
  // cannot be opened for reading. text_getc returns the next byte (0 to 255) or -1 at the end.
  virtual int open_text(const char* name) = 0;
  virtual int text_getc(int stream) = 0;
  virtual void close_text(int stream) = 0;

  // File handles, binary, no translation of line ends. open_existing opens for reading and
  // writing; open_read_only for reading alone (used by the checker, which never writes);
  // create_truncate creates or truncates for reading and writing with owner read and write
  // permission, and refuses a name that is a symbolic link. Each returns a handle >= 0, or -1.
  // open_existing and open_read_only follow a symbolic link (data files may live behind one).
  virtual int open_existing(const char* name) = 0;
  virtual int open_read_only(const char* name) = 0;
  virtual int create_truncate(const char* name) = 0;
  // The files a program makes in a directory that others may write. create_new creates a file
  // that does not exist yet, for reading and writing, with owner read and write permission: -1
  // when anything stands at the name (a file, a symbolic link, dangling or not), so nothing
  // elsewhere is created, truncated or written through it. open_no_follow opens an existing file
  // for reading and writing as open_existing does, but -1 when the name is a symbolic link.
  virtual int create_new(const char* name) = 0;
  virtual int open_no_follow(const char* name) = 0;
  // Whether the name itself is a symbolic link (it is not followed). Reports a fact for the
  // wording of a refusal; create_new and open_no_follow refuse links by themselves.
  virtual bool is_symbolic_link(const char* name) = 0;
  // The owner of the regular file at `name`, a symbolic link followed; false when there is none
  // or it cannot be told.
  virtual bool owner_of(const char* name, FileOwner& owner) = 0;
  // Gives the file of the handle the owner, group and permission bits of `owner`; false when the
  // system refuses any of them (then the file may have taken some of them).
  virtual bool set_owner(int handle, const FileOwner& owner) = 0;
  // Moves the handle's position, counted from the start of the file. Positions of 0x80000000
  // and above are refused (false), as is any position the operating system refuses.
  virtual bool seek(int handle, std::uint32_t position) = 0;
  // Move up to `count` bytes at the handle's position; return the number moved, or -1.
  virtual long read(int handle, void* buffer, std::size_t count) = 0;
  virtual long write(int handle, const void* buffer, std::size_t count) = 0;
  virtual bool close(int handle) = 0;
  // The size of the open file in bytes, or -1.
  virtual long long file_size(int handle) = 0;
  // Forces what was written through the handle to stable storage.
  virtual bool sync(int handle) = 0;
  // Removes a file by name; false when it could not be removed (a missing file included).
  virtual bool remove(const char* name) = 0;
  // Gives the file `from` the name `to` in one step, in place of whatever file stood at `to`
  // (within one file system: the files a program writes beside their final name). False when it
  // could not be done (then both names are as they were); a platform without files: false.
  virtual bool rename(const char* /*from*/, const char* /*to*/) { return false; }

  // Writes that a platform may hold back (platform/write_back_platform.h). flush writes what is
  // held for the handle's file to it and returns false when that write failed; a platform that
  // holds nothing has nothing to write. The file layer flushes before it closes an engine file,
  // so that a failed write is reported as one.
  virtual bool flush(int /*handle*/) { return true; }
  // Closes a handle that the caller opens again on the same file at once (the file layer does
  // after it has extended a file): a platform that holds writes keeps them held for the handle
  // that follows, where a plain close writes them out. Otherwise a close.
  virtual bool close_to_reopen(int handle) { return close(handle); }
  // Whether a write the platform held for the handle's file failed when it was written out; every
  // later write and flush of the file then fails too. A platform that holds nothing: false.
  virtual bool write_failed(int /*handle*/) { return false; }
  // Writes out whatever the platform holds, for every file, as exit does before the program
  // ends (failures stay the files' own); for a part of the program that ends without exit.
  virtual void write_out() {}
  // The identity of the file a handle is open on; false when the platform cannot tell (then the
  // handle is never treated as being on the same file as another).
  virtual bool identify(int /*handle*/, FileIdentity& /*identity*/) { return false; }
  // Reserves disk space for [position, position + length) of the file without changing its size
  // or its bytes, so that a later write there cannot fail for want of space; false when the
  // space cannot be had or the platform cannot reserve. release_reserved gives back what was
  // reserved past `position` (the file's end) and is never needed for correctness.
  virtual bool reserve(int /*handle*/, std::uint64_t /*position*/, std::uint64_t /*length*/) {
    return false;
  }
  virtual void release_reserved(int /*handle*/, std::uint64_t /*position*/,
                                std::uint64_t /*length*/) {}
  // Loans and prefetch hints. Only the write-back cache implements them, and they stay here because
  // their caller is the engine: the node pool (btree/node_pool.cc, through files/transfer.cc)
  // sees a Platform and no cache, and a loan saves it a copy of a node each way whenever it takes
  // another. A platform that keeps no copy lends nothing and the pool reads the bytes, so the
  // engine does the same work without them, only slower.
  //
  // Lends the platform's own copy of the `count` bytes at `position` of the handle's file, for
  // reading and changing in place, with at least kLendSpare more writable bytes behind them that
  // belong to no file; nullptr when it keeps no such copy (then the caller reads the bytes). The
  // handle's position moves past the bytes, as after a read. The bytes reach the file only by a
  // write of them from the lent memory itself. give_back ends the loan (any handle on the file).
  static constexpr std::size_t kLendSpare = 64;
  virtual std::uint8_t* lend(int /*handle*/, std::uint32_t /*position*/, std::size_t /*count*/) {
    return nullptr;
  }
  virtual void give_back(int /*handle*/, std::uint32_t /*position*/) {}
  // A hint that the bytes at `position` will be read or lent soon: a platform that keeps them in
  // memory may start bringing them closer to the processor. Changes nothing.
  virtual void prefetch(int /*handle*/, std::uint32_t /*position*/) {}

  // The operating system's reason (errno) for the last call of this platform that failed, or
  // that moved fewer bytes than asked because of an error; 0 when that call was refused by the
  // platform itself (a position it does not serve) or came short only at a file's end, and
  // before any call failed. A call that succeeds leaves it as it is: ask right after the call
  // whose failure is to be explained. For the line that says why a run stopped; a platform that
  // cannot tell gives 0.
  virtual int last_error() { return 0; }

  // Standard error: a line for the user beside the run's own output (a refusal, an interrupted
  // run). A platform without one drops it.
  virtual void error_write(const char* /*text*/, std::size_t /*length*/) {}
  // The current directory, against which names without a directory of their own are taken (for
  // such a line): its path, terminated, in `buffer`. False when the platform cannot tell, or the
  // path does not fit `size` bytes.
  virtual bool current_directory(char* /*buffer*/, std::size_t /*size*/) { return false; }

  // One run at a time over a file set. lock_run takes an exclusive advisory lock on the file
  // `name` (opened for reading) and holds it until the process ends; kBusy when another process
  // holds a lock on it, kUnavailable when the lock cannot be had for another reason (the file
  // cannot be opened, the file system keeps no locks, or the platform has none).
  // lock_held_elsewhere tells whether another process holds an exclusive lock on `name` now,
  // without keeping one.
  enum class RunLock { kTaken, kBusy, kUnavailable };
  virtual RunLock lock_run(const char* /*name*/) { return RunLock::kUnavailable; }
  virtual bool lock_held_elsewhere(const char* /*name*/) { return false; }
  // A reader beside the runs (the salvage): lock_shared takes a shared advisory lock on `name`
  // (opened for reading), which other readers may share and which lock_run finds busy, and holds
  // it until unlock_shared or the end of the process; a second lock_shared gives the first one
  // back. kBusy when another process holds the exclusive lock, kUnavailable as for lock_run.
  virtual RunLock lock_shared(const char* /*name*/) { return RunLock::kUnavailable; }
  virtual void unlock_shared() {}

  // Heap blocks: allocate returns `size` bytes (not cleared) or nullptr; release takes nullptr.
  virtual void* allocate(std::size_t size) = 0;
  virtual void release(void* block) = 0;

  // Ends the program with the exit status. Never returns.
  [[noreturn]] virtual void exit(int status) = 0;
};

}  // namespace qv
