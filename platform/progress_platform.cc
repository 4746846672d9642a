// platform/progress_platform.cc: the progress line, from the opens, seeks, reads and loans that
// pass through. The clock is read once every 64 reads: a rebuild reads record by record.
#include "platform/progress_platform.h"

#include <unistd.h>

#include <cstdio>

namespace qv {

namespace {

// Sits between a program and its base platform, forwards every call, and turns the byte counts of
// reads and loans into a percentage with elapsed and remaining time. Opens and creates decide
// which handles are followed; seeks and reads keep a position for each of them, and advance turns
// these into progress and now and then has show write the line. A line left standing on a terminal
// is cleared before console or error output and before exit. Only the pass text is guarded by a
// lock, so the other calls belong to one thread.
constexpr unsigned kCallsPerClockRead = 64;
// A file smaller than this is read in no time and never shown.
constexpr std::uint64_t kSmallestShownFile = 8192;

// Whole seconds, fractions dropped: 125 s gives "2:05" and 3725 s gives "1:02:05".
std::string duration(std::chrono::steady_clock::duration d) {
  const long long s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  }
  return text;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;  // progress is never worth failing for
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

bool stderr_is_terminal() { return ::isatty(2) == 1; }
bool stdout_is_terminal() { return ::isatty(1) == 1; }

ProgressPlatform::ProgressPlatform(Platform& base, Settings settings)
    : ForwardingPlatform(base), settings_(std::move(settings)), start_(Clock::now()) {}

// Acts only in terminal mode, since shown_ is set nowhere else. The sequence returns to the first
// column and erases to the end of the row, so the text that follows starts on an empty row.
void ProgressPlatform::clear() {
  if (!shown_) return;
  write_all(settings_.error_fd, "\r\033[K");
  shown_ = false;
}

void ProgressPlatform::set_pass(std::string pass) {
  const std::lock_guard<std::mutex> hold(pass_lock_);
  pass_ = std::move(pass);
}

void ProgressPlatform::console_write(const char* text, std::size_t length) {
  clear();
  ForwardingPlatform::console_write(text, length);
}

void ProgressPlatform::follow(int handle, const char* name) {
  // A failed open has nothing to follow, and a name once passed to a create call stays excluded
  // for the life of this object.
  if (handle < 0 || created_.count(name) != 0) return;
  Reading r;
  r.name = name;
  const long long size = ForwardingPlatform::file_size(handle);
  // The size is taken once, at the open; a failed query counts as 0, which keeps the file below
  // the shown minimum.
  r.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  r.began = Clock::now();
  readings_[handle] = r;
}

int ProgressPlatform::open_existing(const char* name) {
  const int h = ForwardingPlatform::open_existing(name);
  if (!settings_.read_only_opens) follow(h, name);
  return h;
}

int ProgressPlatform::create_truncate(const char* name) {
  created_.insert(name);
  return ForwardingPlatform::create_truncate(name);
}

int ProgressPlatform::create_new(const char* name) {
  created_.insert(name);
  return ForwardingPlatform::create_new(name);
}

int ProgressPlatform::open_no_follow(const char* name) {
  const int h = ForwardingPlatform::open_no_follow(name);
  if (!settings_.read_only_opens) follow(h, name);
  return h;
}

int ProgressPlatform::open_read_only(const char* name) {
  const int h = ForwardingPlatform::open_read_only(name);
  if (settings_.read_only_opens) follow(h, name);
  return h;
}

bool ProgressPlatform::seek(int handle, std::uint32_t position) {
  const auto it = readings_.find(handle);
  if (it != readings_.end()) it->second.position = position;
  return ForwardingPlatform::seek(handle, position);
}

void ProgressPlatform::advance(int handle, std::uint64_t position, std::uint64_t count) {
  const auto it = readings_.find(handle);
  if (it == readings_.end()) return;
  Reading& r = it->second;
  // Reads that go forward are the scan; one that ends far behind it starts another scan.
  const std::uint64_t end = position + count;
  // With 1,000,000 bytes done, a read ending at 4,096 restarts the count and the clock, while one
  // ending at 600,000 is taken as a step back within the same scan and changes neither.
  if (end < r.done / 2) {
    r.done = end;
    r.began = Clock::now();
  } else if (end > r.done) {
    r.done = end;
  }
  r.position = end;
  if (r.size >= kSmallestShownFile) current_ = handle;
  // The counter is shared by all followed handles, and a file too small to become current_ still
  // advances it.
  if (++calls_ % kCallsPerClockRead != 0 || current_ != handle) return;
  const Clock::time_point now = Clock::now();
  if (now - start_ < settings_.quiet_start) return;
  const auto interval =
      settings_.terminal ? std::chrono::milliseconds(250) : std::chrono::milliseconds(1000);
  // A last_shown_ still at its default value means no line was written yet, so the first one need
  // not wait for the interval.
  if (last_shown_ != Clock::time_point{} && now - last_shown_ < interval) return;
  last_shown_ = now;
  show(r);
}

void ProgressPlatform::show(const Reading& r) {
  // Capped because a file that grew after its open can be read past the recorded size.
  const std::uint64_t done = r.done < r.size ? r.done : r.size;
  const double share = r.size == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(r.size);
  const auto elapsed = Clock::now() - r.began;
  std::string pass;
  {
    const std::lock_guard<std::mutex> hold(pass_lock_);
    // Copied so that the lock is not held during the write to the descriptor, which may block a
    // caller of set_pass.
    pass = pass_;
  }
  std::string line = settings_.program + ": " + (pass.empty() ? r.name + " " : pass + ": ") +
                     std::to_string(static_cast<int>(share * 100)) + "% read, " +
                     duration(elapsed) + " elapsed";
  // Assumes a steady rate: 30 s elapsed at a share of 0.25 gives 30 * 0.75 / 0.25 = 90 s, shown as
  // "1:30". At 2% or less the estimate would be too rough, and at 0 it would divide by zero.
  if (share > 0.02 && share < 1.0) {
    const auto left =
        std::chrono::duration_cast<Clock::duration>(elapsed * ((1.0 - share) / share));
    line += ", about " + duration(left) + " left";
  }
  if (settings_.terminal) {
    // Erasing after the text removes the tail of a longer previous line.
    write_all(settings_.error_fd, "\r" + line + "\033[K");
    shown_ = true;
  } else {
    write_all(settings_.error_fd, line + "\n");
  }
}

long ProgressPlatform::read(int handle, void* buffer, std::size_t count) {
  const auto it = readings_.find(handle);
  // The start is taken before the call, and advance then moves it by the bytes really read, which
  // may be fewer than asked.
  const std::uint64_t at = it == readings_.end() ? 0 : it->second.position;
  const long got = ForwardingPlatform::read(handle, buffer, count);
  if (got > 0) advance(handle, at, static_cast<std::uint64_t>(got));
  return got;
}

std::uint8_t* ProgressPlatform::lend(int handle, std::uint32_t position, std::size_t count) {
  std::uint8_t* lent = ForwardingPlatform::lend(handle, position, count);
  if (lent != nullptr) advance(handle, position, count);
  return lent;
}

bool ProgressPlatform::close(int handle) {
  // Forgotten before the descriptor is released, because the system may give the same number to
  // the next file opened.
  readings_.erase(handle);
  if (current_ == handle) current_ = -1;
  return ForwardingPlatform::close(handle);
}

bool ProgressPlatform::close_to_reopen(int handle) {
  readings_.erase(handle);
  if (current_ == handle) current_ = -1;
  return ForwardingPlatform::close_to_reopen(handle);
}

void ProgressPlatform::error_write(const char* text, std::size_t length) {
  clear();
  ForwardingPlatform::error_write(text, length);
}

void ProgressPlatform::exit(int status) {
  clear();
  ForwardingPlatform::exit(status);
}

}  // namespace qv
