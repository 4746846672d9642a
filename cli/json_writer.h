// cli/json_writer.h: a small writer of JSON text, for the run's report (cli/run_report.h). Members
// and elements are laid out one to a line, indented by two spaces a level.
//
// Strings are taken as bytes. A quote, a backslash and every control character (below 0x20, and
// 0x7F) are escaped (\", \\, \b, \f, \n, \r, \t, else \u00XX). Bytes that form UTF-8 (no
// overlong forms, no surrogates, nothing past U+10FFFF) are copied as they are; any other byte,
// such as one of a file name in another encoding, is written as \u00XX with its own value, as if
// the name were Latin-1: the text stays valid JSON and each such byte can be told back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member of the object being written.
  void key(std::string_view name);
  void string(std::string_view bytes);
  void number(long long value);
  // A number with `decimals` digits after the point.
  void fixed(double value, int decimals);
  void null();
  void boolean(bool value);
  // The document so far, ended with a line feed once the outermost value is closed.
  const std::string& text() const { return text_; }

 private:
  void value_starts();
  void close(char bracket);
  std::string text_;
  std::vector<bool> empty_;  // per open object or array: nothing in it yet
  bool after_key_ = false;
};

// `bytes` as a JSON string, quotes included (escaped as JsonWriter::string does).
std::string json_quoted(std::string_view bytes);

}  // namespace qv
