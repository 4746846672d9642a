// tests/support/fake_platform.cc: the in-memory platform. Handles index handles_; a closed
// handle's slot is not reused, so a stale handle is caught as an error rather than aliasing.
#include "tests/support/fake_platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qv::test {

// Keeps files as byte vectors in a map and lets handles refer to them by name, so reads and writes
// look the bytes up at call time and two handles on one name see each other's changes. An
// operation with a counter raises it first and then, where it has a fault knob, asks hit whether
// this is the call to fail. Creates, writes and removes pass through count_change before they
// touch the map, which is what makes a crash leave exactly the earlier changes behind. A knob that
// fires through hit is reset to 0, so the calls after it work normally.
bool FakePlatform::hit(int& knob, int count) {
  if (knob != 0 && count == knob) {
    knob = 0;
    fired = true;
    return true;
  }
  return false;
}

// Must run before the change it counts: with crash_at_change at 3, two changes stay in files and
// the third throws with nothing done. The knob is cleared before the throw, so the same platform
// can serve a second run after the crash.
void FakePlatform::count_change() {
  ++changes;
  if (crash_at_change != 0 && changes == crash_at_change) {
    crash_at_change = 0;
    fired = true;
    throw Crash{};
  }
}

// The pointer goes into handles_, so it is good only until the next open, which may move the
// vector.
FakePlatform::Handle* FakePlatform::handle_of(int handle) {
  if (handle < 0 || static_cast<std::size_t>(handle) >= handles_.size()) return nullptr;
  Handle& h = handles_[static_cast<std::size_t>(handle)];
  return h.open ? &h : nullptr;
}

int FakePlatform::open_handles() const {
  return static_cast<int>(
      std::count_if(handles_.begin(), handles_.end(), [](const Handle& h) { return h.open; }));
}

std::string FakePlatform::name_of(int handle) const {
  if (handle < 0 || static_cast<std::size_t>(handle) >= handles_.size()) return "";
  const Handle& h = handles_[static_cast<std::size_t>(handle)];
  return h.open ? h.name : "";
}

std::size_t FakePlatform::position_of(int handle) const {
  if (handle < 0 || static_cast<std::size_t>(handle) >= handles_.size()) return 0;
  const Handle& h = handles_[static_cast<std::size_t>(handle)];
  return h.open ? h.position : 0;
}

void FakePlatform::console_write(const char* text, std::size_t length) {
  console.append(text, length);
}

void FakePlatform::error_write(const char* text, std::size_t length) {
  errors.append(text, length);
}

Platform::RunLock FakePlatform::lock_run(const char* name) {
  if (files.count(name) == 0) return RunLock::kUnavailable;
  if (locked_elsewhere) return RunLock::kBusy;
  run_locked = true;
  return RunLock::kTaken;
}

bool FakePlatform::lock_held_elsewhere(const char* /*name*/) { return locked_elsewhere; }

int FakePlatform::open_text(const char* name) {
  auto it = files.find(name);
  if (it == files.end()) return -1;
  // The stream gets its own copy of the bytes, so later changes to the file do not reach it.
  streams_.push_back(Stream{std::string(it->second.begin(), it->second.end()), 0, true});
  return static_cast<int>(streams_.size() - 1);
}

int FakePlatform::text_getc(int stream) {
  if (stream < 0 || static_cast<std::size_t>(stream) >= streams_.size()) return -1;
  Stream& s = streams_[static_cast<std::size_t>(stream)];
  if (!s.open || s.next >= s.text.size()) return -1;
  // Going through unsigned char returns byte 0xFF as 255, distinct from the -1 that marks the end.
  return static_cast<unsigned char>(s.text[s.next++]);
}

void FakePlatform::close_text(int stream) {
  if (stream < 0 || static_cast<std::size_t>(stream) >= streams_.size()) return;
  streams_[static_cast<std::size_t>(stream)].open = false;
}

int FakePlatform::open_named(const char* name, bool create, bool read_only) {
  ++open_calls;
  if (create) ++create_calls;
  // Tested before the file is touched, so a create that fails here leaves the old content in
  // place.
  if (hit(fail_open_at, open_calls)) return -1;
  if (create) {
    count_change();
    files[name].clear();
  } else if (files.find(name) == files.end()) {
    return -1;
  }
  handles_.push_back(Handle{name, 0, true, read_only});
  return static_cast<int>(handles_.size() - 1);
}

int FakePlatform::open_existing(const char* name) { return open_named(name, false, false); }
int FakePlatform::open_read_only(const char* name) { return open_named(name, false, true); }
int FakePlatform::create_truncate(const char* name) { return open_named(name, true, false); }

bool FakePlatform::seek(int handle, std::uint32_t position) {
  ++seek_calls;
  Handle* h = handle_of(handle);
  // Positions from 2^31 up do not fit a signed 32-bit offset and are refused. A position past the
  // end of the file is accepted.
  if (h == nullptr || position >= 0x80000000u) return false;
  if (hit(fail_seek_at, seek_calls)) return false;
  h->position = position;
  return true;
}

long FakePlatform::read(int handle, void* buffer, std::size_t count) {
  ++read_calls;
  Handle* h = handle_of(handle);
  if (h == nullptr) return -1;
  const Bytes& f = files[h->name];
  // The comparison comes first because the subtraction is unsigned and would wrap past the end. In
  // a 10-byte file, position 8 and count 5 give 2 bytes; position 12 gives 0.
  std::size_t n = h->position < f.size() ? std::min(count, f.size() - h->position) : 0;
  if (hit(short_read_at, read_calls)) {
    n = std::min(n, static_cast<std::size_t>(std::max(0L, short_read_bytes)));
  }
  // An empty vector may have a null data pointer, which memcpy must not get even for zero bytes.
  if (n > 0) std::memcpy(buffer, f.data() + h->position, n);
  h->position += n;
  return static_cast<long>(n);
}

long FakePlatform::write(int handle, const void* buffer, std::size_t count) {
  ++write_calls;
  Handle* h = handle_of(handle);
  if (h == nullptr || h->read_only) return -1;
  if (hit(fail_write_at, write_calls)) return -1;
  count_change();
  std::size_t n = count;
  if (hit(partial_write_at, write_calls)) {
    n = std::min(n, static_cast<std::size_t>(std::max(0L, partial_write_bytes)));
  }
  // Unlike the knobs that go through hit, this limit stays on. With a limit of 100 and 90 bytes
  // written, a write of 30 moves 10 and later ones move 0. Overwritten bytes count again, and
  // removing a file gives no room back.
  if (disk_full_after >= 0) {
    const long long room = std::max(0LL, disk_full_after - bytes_written);
    if (static_cast<long long>(n) > room) {
      n = static_cast<std::size_t>(room);
      fired = true;
    }
  }
  Bytes& f = files[h->name];
  // Writing past the end fills the gap with zeros: 2 bytes at position 10 of a 4-byte file make it
  // 12 long, with bytes 4-9 zero.
  if (f.size() < h->position + n) f.resize(h->position + n, 0);
  if (n > 0) std::memcpy(f.data() + h->position, buffer, n);
  h->position += n;
  bytes_written += static_cast<long long>(n);
  return static_cast<long>(n);
}

bool FakePlatform::close(int handle) {
  ++close_calls;
  Handle* h = handle_of(handle);
  if (h == nullptr) return false;
  h->open = false;
  return !hit(fail_close_at, close_calls);
}

long long FakePlatform::file_size(int handle) {
  Handle* h = handle_of(handle);
  if (h == nullptr) return -1;
  return static_cast<long long>(files[h->name].size());
}

bool FakePlatform::sync(int handle) {
  ++sync_calls;
  return handle_of(handle) != nullptr;
}

bool FakePlatform::remove(const char* name) {
  ++remove_calls;
  auto it = files.find(name);
  if (it == files.end()) return false;
  count_change();
  files.erase(it);
  return true;
}

FakePlatform::~FakePlatform() {
  for (void* b : blocks_) std::free(b);
}

void* FakePlatform::allocate(std::size_t size) {
  ++alloc_calls;
  if (hit(fail_alloc_at, alloc_calls)) return nullptr;
  // malloc(0) may return null, which the caller could not tell from a failed allocation.
  void* b = std::malloc(size == 0 ? 1 : size);
  if (b != nullptr) blocks_.insert(b);
  return b;
}

void FakePlatform::release(void* block) {
  if (block == nullptr) return;
  // Taken out of the set so that the destructor does not free the block a second time.
  blocks_.erase(block);
  std::free(block);
}

void FakePlatform::exit(int status) { throw ProgramExit{status}; }

bool FakePlatform::identify(int handle, FileIdentity& identity) {
  Handle* h = handle_of(handle);
  if (h == nullptr) return false;
  // The number is stored only when the name is new, so names get 1, 2, 3 in the order they are
  // first identified. Entries are not erased, so a file removed and created again keeps its
  // number.
  auto [it, added] = identities_.try_emplace(h->name, identities_.size() + 1);
  identity.device = 1;
  identity.inode = it->second;
  return true;
}

}  // namespace qv::test
