// tools/salvage/output.cc: the buffered writer of one output file.
#include "tools/salvage/output.h"

#include <algorithm>
#include <cstdio>

namespace qv::salvage {

OutputFile::OutputFile(OutputDirectory& directory, const std::string& name)
    : directory_(directory), name_(name) {
  // When create returns -1, ok_ stays false: appends then only advance the position and finish()
  // returns false.
  id_ = directory_.create(name);
  ok_ = id_ >= 0;
  if (ok_) buffer_.reserve(kBuffer);
}

OutputFile::~OutputFile() {
  // Covers a writer dropped before finish(), which otherwise settles the id itself by commit or
  // abandon.
  if (id_ >= 0 && !done_) directory_.abandon(id_);
}

void OutputFile::take_owner_of(Platform& os, const std::string& input,
                               std::vector<std::string>& warnings) {
  if (!ok_) return;
  FileOwner owner;
  const bool known = os.owner_of(input.c_str(), owner);
  // A failure here leaves ok_ alone: the file is still written, and the caller only gets a
  // warning.
  if (known && directory_.set_owner(id_, owner)) return;
  std::string line = directory_.path_of(name_) + " could not be given ";
  if (known) {
    char figures[80];
    std::snprintf(figures, sizeof figures, "the owner %lu, group %lu and mode %04lo of ",
                  static_cast<unsigned long>(owner.user), static_cast<unsigned long>(owner.group),
                  static_cast<unsigned long>(owner.permissions));
    line += figures + input;
  } else {
    line += "an owner: that of " + input + " cannot be told";
  }
  warnings.push_back(line + "; it stays readable and writable by this run's user alone");
}

void OutputFile::append(const std::uint8_t* bytes, std::size_t count) {
  // The position advances even after a failure, so offsets a caller derives from it do not depend
  // on whether writing still works.
  position_ += count;
  if (!ok_) return;
  while (count > 0) {
    // Room is never zero here, because a full buffer is flushed at once. With 1048570 bytes
    // buffered, 10 more go in as 6, a flush, then 4.
    const std::size_t room = kBuffer - buffer_.size();
    const std::size_t n = std::min(room, count);
    buffer_.insert(buffer_.end(), bytes, bytes + n);
    bytes += n;
    count -= n;
    if (buffer_.size() == kBuffer && !flush()) return;
  }
}

void OutputFile::append_repeated(std::uint8_t byte, std::uint64_t count) {
  position_ += count;
  if (!ok_) return;
  while (count > 0) {
    const std::size_t room = kBuffer - buffer_.size();
    // The minimum is taken in 64 bits, so a huge count is cut down to the room left before it is
    // narrowed.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, count));
    buffer_.insert(buffer_.end(), n, byte);
    count -= n;
    if (buffer_.size() == kBuffer && !flush()) return;
  }
}

bool OutputFile::flush() {
  if (!buffer_.empty() && !directory_.write(id_, flushed_, buffer_.data(), buffer_.size())) {
    ok_ = false;
  }
  // flushed_ is the file offset of the buffer's first byte. It moves on after a failed write too,
  // but ok_ is false by then and nothing more is written.
  flushed_ += buffer_.size();
  buffer_.clear();
  return ok_;
}

bool OutputFile::finish(std::uint64_t position, const std::uint8_t* bytes, std::size_t count) {
  // Flushing first makes the bytes given here the last ones written, over space the earlier
  // appends already filled.
  if (ok_) flush();
  if (ok_ && count > 0 && !directory_.write(id_, position, bytes, count)) ok_ = false;
  if (id_ < 0) return false;
  // Set before either outcome, so the destructor does not abandon an id that commit or abandon has
  // already ended.
  done_ = true;
  if (!ok_) {
    directory_.abandon(id_);
    return false;
  }
  ok_ = directory_.commit(id_);
  return ok_;
}

}  // namespace qv::salvage
