// param/parameter_watch.h: a platform in front of another that watches the bytes of the
// parameter file as the reader takes them, to say afterwards why a line was refused: the first
// field of more than 31 characters (no field that long is ever converted: a name does not fit
// its 32-byte field, a number is out of range). It changes nothing the reader sees.
#pragma once

#include <cstddef>
#include <string>

#include "files/engine.h"
#include "platform/forwarding_platform.h"

namespace qv {

class ParameterWatch : public ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;
  static constexpr std::size_t kShownBytes = 48;

  int text_getc(int stream) override {
    const int c = ForwardingPlatform::text_getc(stream);
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    if (c < 0 || blank) {
      field_.clear();
      field_length_ = 0;
      in_long_field_ = false;
      return c;
    }
    if (field_.size() < kShownBytes) field_ += static_cast<char>(c);
    ++field_length_;
    if (in_long_field_) {
      long_field_length_ = field_length_;
    } else if (long_field_length_ == 0 &&
               field_length_ >= static_cast<std::size_t>(kFileNameSize)) {
      in_long_field_ = true;
      long_field_length_ = field_length_;
    }
    if (in_long_field_ && long_field_.size() < kShownBytes) long_field_ = field_;
    return c;
  }

  // The first field longer than 31 characters that was read (its first kShownBytes bytes) and
  // its length; an empty text and 0 when there was none.
  const std::string& long_field() const { return long_field_; }
  std::size_t long_field_length() const { return long_field_length_; }

 private:
  std::string field_;
  std::size_t field_length_ = 0;
  bool in_long_field_ = false;
  std::string long_field_;
  std::size_t long_field_length_ = 0;
};

}  // namespace qv
