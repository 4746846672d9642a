// platform/forwarding_platform.h: a Platform that hands every call to another one. A platform that
// changes a few calls (the read caches, the write-back cache, a test's faults) derives from it and
// overrides just those; everything else reaches the base unchanged.
#pragma once

#include <cstdlib>

#include "platform/platform.h"

namespace qv {

// Stacks one platform on another by passing arguments and results through untouched, so handles,
// stream ids and lent pointers keep the numbering and ownership of the platform below. The layer's
// only state is a reference to that platform; file positions and error reasons live there. A call
// travels from the outermost layer down through the references until some layer answers it without
// forwarding. Calls that have a default body in Platform are forwarded too, because that default
// would otherwise answer here and the layer below would never hear of the call.
class ForwardingPlatform : public Platform {
 public:
  // Only the reference is stored, so the base must outlive this object.
  explicit ForwardingPlatform(Platform& base) : base_(base) {}
  // Not copyable: a platform handed another forwarding platform as its base must forward to
  // that platform, never copy its base (which overload resolution would prefer).
  ForwardingPlatform(const ForwardingPlatform&) = delete;
  ForwardingPlatform& operator=(const ForwardingPlatform&) = delete;

  Platform& base() { return base_; }

  void console_write(const char* text, std::size_t length) override {
    base_.console_write(text, length);
  }
  int open_text(const char* name) override { return base_.open_text(name); }
  int text_getc(int stream) override { return base_.text_getc(stream); }
  void close_text(int stream) override { base_.close_text(stream); }
  int open_existing(const char* name) override { return base_.open_existing(name); }
  int open_read_only(const char* name) override { return base_.open_read_only(name); }
  int create_truncate(const char* name) override { return base_.create_truncate(name); }
  int create_new(const char* name) override { return base_.create_new(name); }
  int open_no_follow(const char* name) override { return base_.open_no_follow(name); }
  bool is_symbolic_link(const char* name) override { return base_.is_symbolic_link(name); }
  bool owner_of(const char* name, FileOwner& owner) override { return base_.owner_of(name, owner); }
  bool set_owner(int handle, const FileOwner& owner) override {
    return base_.set_owner(handle, owner);
  }
  // The position belongs to the base's handle. An override of read or write that answers without
  // calling the base must keep that position in step itself.
  bool seek(int handle, std::uint32_t position) override { return base_.seek(handle, position); }
  long read(int handle, void* buffer, std::size_t count) override {
    return base_.read(handle, buffer, count);
  }
  // The buffer's address is passed on unchanged: bytes changed in lent memory reach the file only
  // when the write comes from that very memory.
  long write(int handle, const void* buffer, std::size_t count) override {
    return base_.write(handle, buffer, count);
  }
  bool close(int handle) override { return base_.close(handle); }
  // Goes straight to the base's own version, whereas Platform's default would call close on this
  // object. An override of close alone therefore does not see these calls.
  bool close_to_reopen(int handle) override { return base_.close_to_reopen(handle); }
  bool write_failed(int handle) override { return base_.write_failed(handle); }
  void write_out() override { base_.write_out(); }
  long long file_size(int handle) override { return base_.file_size(handle); }
  bool sync(int handle) override { return base_.sync(handle); }
  bool remove(const char* name) override { return base_.remove(name); }
  bool rename(const char* from, const char* to) override { return base_.rename(from, to); }
  // Platform's default returns true, which would report success while the base still held
  // unwritten bytes.
  bool flush(int handle) override { return base_.flush(handle); }
  bool identify(int handle, FileIdentity& identity) override {
    return base_.identify(handle, identity);
  }
  bool reserve(int handle, std::uint64_t position, std::uint64_t length) override {
    return base_.reserve(handle, position, length);
  }
  void release_reserved(int handle, std::uint64_t position, std::uint64_t length) override {
    base_.release_reserved(handle, position, length);
  }
  std::uint8_t* lend(int handle, std::uint32_t position, std::size_t count) override {
    return base_.lend(handle, position, count);
  }
  void give_back(int handle, std::uint32_t position) override { base_.give_back(handle, position); }
  void prefetch(int handle, std::uint32_t position) override { base_.prefetch(handle, position); }
  // Gives the base's reason, so a derived class that refuses a call itself must override this too,
  // or an older failure is reported.
  int last_error() override { return base_.last_error(); }
  void error_write(const char* text, std::size_t length) override {
    base_.error_write(text, length);
  }
  bool current_directory(char* buffer, std::size_t size) override {
    return base_.current_directory(buffer, size);
  }
  RunLock lock_run(const char* name) override { return base_.lock_run(name); }
  bool lock_held_elsewhere(const char* name) override { return base_.lock_held_elsewhere(name); }
  RunLock lock_shared(const char* name) override { return base_.lock_shared(name); }
  void unlock_shared() override { base_.unlock_shared(); }
  // Blocks come from the base and go back to it through release; override the two together.
  void* allocate(std::size_t size) override { return base_.allocate(size); }
  void release(void* block) override { base_.release(block); }
  [[noreturn]] void exit(int status) override {
    base_.exit(status);
    std::abort();  // a platform's exit does not return
  }

 private:
  Platform& base_;
};

}  // namespace qv
