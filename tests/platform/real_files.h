// tests/platform/real_files.h: files in a temporary directory for the tests of the real platforms
// (the POSIX one and the read caches in front of it), the plain POSIX calls they must behave like,
// and the differential run that compares the two under seeded random operations.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qv::test_files {

using Bytes = std::vector<std::uint8_t>;

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qv_posix_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~TempDir() {
    for (const std::string& f : made_) ::unlink(f.c_str());
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) {
    const std::string full = path_ + "/" + name;
    made_.push_back(full);
    return full;
  }

 private:
  std::string path_;
  std::vector<std::string> made_;
};

inline void put_file(const std::string& name, const Bytes& bytes) {
  std::FILE* f = std::fopen(name.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  std::fclose(f);
}

inline Bytes file_bytes(const std::string& name) {
  Bytes out;
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return out;
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<std::uint8_t>(c));
  std::fclose(f);
  return out;
}

inline Bytes pattern(std::size_t size, std::uint8_t salt) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + salt + i / 251);
  return b;
}

// The plain behaviour: descriptor positions, lseek, and reads and writes repeated until all
// bytes, the end of the file or an error.
struct Plain {
  static int open(const char* name, int flags) { return ::open(name, flags | O_CLOEXEC, 0600); }
  static bool seek(int fd, std::uint32_t position) {
    if (position >= 0x80000000u) return false;
    return ::lseek(fd, static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(position);
  }
  static long read(int fd, void* buffer, std::size_t count) {
    std::size_t done = 0;
    auto* p = static_cast<char*>(buffer);
    while (done < count) {
      const ssize_t n = ::read(fd, p + done, count - done);
      if (n < 0) return done > 0 ? static_cast<long>(done) : -1;
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
  }
  static long write(int fd, const void* buffer, std::size_t count) {
    std::size_t done = 0;
    const auto* p = static_cast<const char*>(buffer);
    while (done < count) {
      const ssize_t n = ::write(fd, p + done, count - done);
      if (n < 0) return done > 0 ? static_cast<long>(done) : -1;
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
  }
  static long long size(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  }
};

// The same random operations on two copies of a file: one through the platform `os`, one through
// plain calls. Up to three handles are open at once on the file, so that writes through one
// handle must reach what the others read.
inline void run_differential(Platform& os, const char* name, std::uint32_t seed, int steps) {
  SCOPED_TRACE(std::string(name) + ", seed " + std::to_string(seed));
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string mine = dir.file("platform.dat");
  const std::string theirs = dir.file("plain.dat");
  std::mt19937 rng(seed);
  auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const Bytes start = pattern(below(20000), static_cast<std::uint8_t>(seed));
  put_file(mine, start);
  put_file(theirs, start);

  constexpr int kSlots = 3;
  int p[kSlots] = {-1, -1, -1};
  int q[kSlots] = {-1, -1, -1};
  auto open_slot = [&](int k) {
    switch (below(4)) {
      case 0:
        p[k] = os.open_read_only(mine.c_str());
        q[k] = Plain::open(theirs.c_str(), O_RDONLY);
        break;
      case 1:
        if (below(3) == 0) {  // a truncating create, while other handles hold the file
          p[k] = os.create_truncate(mine.c_str());
          q[k] = Plain::open(theirs.c_str(), O_RDWR | O_CREAT | O_TRUNC);
          break;
        }
        [[fallthrough]];
      default:
        p[k] = os.open_existing(mine.c_str());
        q[k] = Plain::open(theirs.c_str(), O_RDWR);
        break;
    }
    ASSERT_GE(p[k], 0);
    ASSERT_GE(q[k], 0);
  };
  open_slot(0);

  Bytes got(70000);
  Bytes want(70000);
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int k = static_cast<int>(below(kSlots));
    if (p[k] < 0) {
      open_slot(k);
      continue;
    }
    const long long size = Plain::size(q[k]);
    const std::uint32_t op = below(100);
    if (op < 25) {
      std::uint32_t position;
      switch (below(5)) {
        case 0:
          position = 0x80000000u + below(0x7FFFFFFF);  // refused; the position stays
          break;
        case 1:
          position = (below(static_cast<std::uint32_t>(size / 512 + 2)) * 512) - below(2) * 128;
          break;
        default:
          position = below(static_cast<std::uint32_t>(size + 3000));
      }
      ASSERT_EQ(os.seek(p[k], position), Plain::seek(q[k], position)) << position;
    } else if (op < 60) {
      std::size_t count = below(5) == 0 ? 1 + below(3000) : 1 + below(300);
      if (below(100) == 0) count = 12000 + below(58000);  // scan windows, past the block cache
      const long a = os.read(p[k], got.data(), count);
      const long b = Plain::read(q[k], want.data(), count);
      ASSERT_EQ(a, b) << "read of " << count;
      if (a > 0) {
        ASSERT_EQ(0, std::memcmp(got.data(), want.data(), static_cast<std::size_t>(a)));
      }
    } else if (op < 70) {  // a forward scan in records, as the rescans read
      const std::size_t length = 32 + below(200);
      for (int r = 0; r < 40; ++r) {
        const long a = os.read(p[k], got.data(), length);
        const long b = Plain::read(q[k], want.data(), length);
        ASSERT_EQ(a, b);
        if (a > 0) {
          ASSERT_EQ(0, std::memcmp(got.data(), want.data(), static_cast<std::size_t>(a)));
        }
        if (a != static_cast<long>(length)) break;
      }
    } else if (op < 90) {
      const std::size_t count = below(4) == 0 ? 1 + below(2000) : 128 * (1 + below(4));
      const Bytes data = pattern(count, static_cast<std::uint8_t>(rng()));
      ASSERT_EQ(os.write(p[k], data.data(), count), Plain::write(q[k], data.data(), count));
    } else if (op < 94) {
      ASSERT_EQ(os.file_size(p[k]), Plain::size(q[k]));
    } else {
      ASSERT_EQ(os.close(p[k]), ::close(q[k]) == 0);
      p[k] = -1;
      q[k] = -1;
    }
  }
  for (int k = 0; k < kSlots; ++k) {
    if (p[k] >= 0) {
      EXPECT_TRUE(os.close(p[k]));
      ::close(q[k]);
    }
  }
  EXPECT_EQ(file_bytes(mine), file_bytes(theirs));
}

// A device and a directory keep the operating system's own answers through `os`.
inline void check_devices_and_directories(Platform& os) {
  const int null = os.open_existing("/dev/null");
  const int plain = Plain::open("/dev/null", O_RDWR);
  ASSERT_GE(null, 0);
  ASSERT_GE(plain, 0);
  const Bytes data(64, 1);
  Bytes b(64);
  EXPECT_EQ(os.write(null, data.data(), 64), 64);
  EXPECT_EQ(os.read(null, b.data(), 64), 0);
  EXPECT_EQ(os.seek(null, 4096), Plain::seek(plain, 4096)) << "the device's own answer";
  EXPECT_TRUE(os.close(null));
  ::close(plain);
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const int d = os.open_read_only(dir.path().c_str());
  ASSERT_GE(d, 0);
  EXPECT_EQ(os.read(d, b.data(), 64), -1) << "a directory cannot be read";
  EXPECT_TRUE(os.sync(d));
  EXPECT_TRUE(os.close(d));
  EXPECT_EQ(os.open_existing(dir.file("missing").c_str()), -1);
}

}  // namespace qv::test_files
