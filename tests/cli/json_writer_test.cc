// tests/cli/json_writer_test.cc: the report's JSON writer: strings escaped so that a JSON reader
// gives back the same bytes (UTF-8 as it is, other bytes as \u00XX of their value), and nested
// objects and arrays that read back as written.
#include "cli/json_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace qv {
namespace {

TEST(JsonWriter, EscapesWhatJsonCannotHoldAsIs) {
  const struct {
    std::string bytes;
    std::string written;  // between the quotes
    std::string read;     // what a JSON reader gives back, as UTF-8
  } kCases[] = {
      {"CUST.DAT", "CUST.DAT", "CUST.DAT"},
      {"a\"b\\c", "a\\\"b\\\\c", "a\"b\\c"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f", "\n\r\t\b\f"},
      {std::string("A\0z", 3), "A\\u0000z", std::string("A\0z", 3)},
      {"\x01\x1f\x7f", "\\u0001\\u001f\\u007f", "\x01\x1f\x7f"},
      // UTF-8 stays as it is: two, three and four bytes.
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      // Bytes of no UTF-8: a Latin-1 name, a cut sequence, an overlong form, a surrogate.
      {"caf\xe9", "caf\\u00e9", "caf\xc3\xa9"},
      {"\xe2\x82", "\\u00e2\\u0082", "\xc3\xa2\xc2\x82"},
      {"\xc0\xaf", "\\u00c0\\u00af", "\xc3\x80\xc2\xaf"},
      {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080", "\xc3\xad\xc2\xa0\xc2\x80"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.written);
    const std::string quoted = json_quoted(c.bytes);
    EXPECT_EQ(quoted, "\"" + c.written + "\"");
    EXPECT_EQ(nlohmann::json::parse(quoted).get<std::string>(), c.read);
  }
}

TEST(JsonWriter, NestedValuesReadBack) {
  JsonWriter out;
  out.begin_object();
  out.key("schema");
  out.number(1);
  out.key("empty");
  out.begin_array();
  out.end_array();
  out.key("list");
  out.begin_array();
  out.begin_object();
  out.key("t");
  out.fixed(1.5, 3);
  out.key("n");
  out.null();
  out.end_object();
  out.boolean(false);
  out.string("x");
  out.end_array();
  out.end_object();
  EXPECT_EQ(out.text().back(), '\n');
  const nlohmann::json read = nlohmann::json::parse(out.text());
  EXPECT_EQ(read,
            nlohmann::json::parse(
                R"({"schema": 1, "empty": [], "list": [{"t": 1.5, "n": null}, false, "x"]})"));
  EXPECT_NE(out.text().find("\"t\": 1.500"), std::string::npos);
}

}  // namespace
}  // namespace qv
