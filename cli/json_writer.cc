// cli/json_writer.cc: JSON text, one member or element to a line.
#include "cli/json_writer.h"

#include <cstdio>

namespace qv {
namespace {

// The length of the UTF-8 sequence at `at` (1 to 4), or 0 when the bytes there form none.
std::size_t utf8_length(std::string_view s, std::size_t at) {
  // The cast matters where char is signed: 0xE2 would otherwise be negative and match none of the
  // ranges below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b = byte(at);
  std::size_t length = 0;
  unsigned long code = 0;
  // C0 and C1 could only start overlong forms, and nothing above F4 starts valid UTF-8, so the
  // ranges leave them out.
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    code = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    code = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    code = b & 0x07u;
  } else {
    return 0;
  }
  // Tested before the loop so that a sequence cut off by the end of the text is not read past it.
  if (at + length > s.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0u) != 0x80u) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
    code = code << 6 | (byte(at + i) & 0x3Fu);
  }
  // Indexed by length: the smallest code that needs so many bytes. E0 80 80 decodes to 0, below
  // 0x800, and is refused.
  const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string json_quoted(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const char* named = c == '"'    ? "\\\""
                        : c == '\\' ? "\\\\"
                        : c == '\b' ? "\\b"
                        : c == '\f' ? "\\f"
                        : c == '\n' ? "\\n"
                        : c == '\r' ? "\\r"
                        : c == '\t' ? "\\t"
                                    : nullptr;
    if (named != nullptr) {
      out += named;
      ++i;
      continue;
    }
    const std::size_t sequence = c < 0x80 ? 1 : utf8_length(bytes, i);
    if (c < 0x20 || c == 0x7F || sequence == 0) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
      ++i;
      continue;
    }
    out.append(bytes.substr(i, sequence));
    i += sequence;
  }
  return out + "\"";
}

// Writes what separates a key or value from the text before it. The comma goes before the later
// item, so close() has none to take back.
void JsonWriter::value_starts() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  text_ += empty_.back() ? "\n" : ",\n";
  empty_.back() = false;
  text_.append(2 * empty_.size(), ' ');
}

void JsonWriter::key(std::string_view name) {
  value_starts();
  text_ += json_quoted(name) + ": ";
  after_key_ = true;
}

void JsonWriter::begin_object() {
  value_starts();
  text_ += '{';
  // Pushed after value_starts(), which must still see the parent's level.
  empty_.push_back(true);
}

void JsonWriter::begin_array() {
  value_starts();
  text_ += '[';
  empty_.push_back(true);
}

// Needs an open object or array. The level is popped before indenting, so the bracket lines up
// with the line that opened it; an empty one stays {} or [].
void JsonWriter::close(char bracket) {
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (!was_empty) {
    text_ += '\n';
    text_.append(2 * empty_.size(), ' ');
  }
  text_ += bracket;
  if (empty_.empty()) text_ += '\n';
}

void JsonWriter::end_object() { close('}'); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::string(std::string_view bytes) {
  value_starts();
  text_ += json_quoted(bytes);
}

void JsonWriter::number(long long value) {
  value_starts();
  text_ += std::to_string(value);
}

void JsonWriter::fixed(double value, int decimals) {
  value_starts();
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  text_ += text;
}

void JsonWriter::null() {
  value_starts();
  text_ += "null";
}

void JsonWriter::boolean(bool value) {
  value_starts();
  text_ += value ? "true" : "false";
}

}  // namespace qv
