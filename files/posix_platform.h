// files/posix_platform.h: the Platform of a real run, over POSIX file descriptors and stdio.
#pragma once

#include "files/platform.h"

namespace qv {

class PosixPlatform final : public Platform {
 public:
  PosixPlatform() = default;
  ~PosixPlatform() override;
  PosixPlatform(const PosixPlatform&) = delete;
  PosixPlatform& operator=(const PosixPlatform&) = delete;

  void console_write(const char* text, std::size_t length) override;
  int open_text(const char* name) override;
  int text_getc(int stream) override;
  void close_text(int stream) override;
  int open_existing(const char* name) override;
  int open_read_only(const char* name) override;
  int create_truncate(const char* name) override;
  bool seek(int handle, std::uint32_t position) override;
  long read(int handle, void* buffer, std::size_t count) override;
  long write(int handle, const void* buffer, std::size_t count) override;
  bool close(int handle) override;
  long long file_size(int handle) override;
  bool sync(int handle) override;
  bool remove(const char* name) override;
  void* allocate(std::size_t size) override;
  void release(void* block) override;
  [[noreturn]] void exit(int status) override;

 private:
  static constexpr int kMaxStreams = 4;
  void* streams_[kMaxStreams] = {};  // FILE*, kept opaque so that only the .cc sees <cstdio>
};

}  // namespace qv
