// tools/check/json_document.cc: names in the JSON documents, valid UTF-8 whatever their bytes.
#include "tools/check/json_document.h"

namespace qv::check {

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (no overlong forms, no surrogates, at
// most U+10FFFF), or 0 when the byte there begins none.
std::size_t utf8_length(const std::string& s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t more = 0;
  unsigned lowest = 0;
  unsigned code = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    more = 1, lowest = 0x80, code = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    more = 2, lowest = 0x800, code = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    more = 3, lowest = 0x10000, code = b & 0x07u;
  } else {
    return 0;
  }
  if (i + more >= s.size()) return 0;
  for (std::size_t k = 1; k <= more; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    code = (code << 6) | (c & 0x3Fu);
  }
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return more + 1;
}

}  // namespace

void put_name(nlohmann::ordered_json& object, const std::string& key, const std::string& name) {
  std::string shown;
  bool valid = true;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = utf8_length(name, i);
    if (n == 0) {
      shown += "\xEF\xBF\xBD";  // U+FFFD
      valid = false;
      ++i;
    } else {
      shown.append(name, i, n);
      i += n;
    }
  }
  object[key] = shown;
  if (valid) return;
  std::string hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  object[key + "_hex"] = hex;
}

}  // namespace qv::check
