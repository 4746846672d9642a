// tests/check/json_schema_e2e_test.cc: the JSON documents of qvault-check and qvault-salvage, run
// as built over the same files: both of schema 1, and the same names for the same things (a file
// is "file", with "kind" and "description"; "error" holds "message", "code" and "file"), names
// that are not UTF-8 given byte for byte in both.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/check/check_fixture.h"
#include "tests/support/run_program.h"

namespace qv::test {
namespace {

using Json = nlohmann::ordered_json;  // members in the order written

struct Documents {
  Json check;
  Json salvage;
};

// Both programs with --json over the parameter file `name` of `dir`, the salvage into `out`.
Documents documents(const TempDir& dir, const std::string& name, const TempDir& out) {
  const ProgramResult check = run_check(dir, {"--json", name});
  const ProgramResult salvage =
      run_binary(QVAULT_SALVAGE_BINARY, dir, {"--json", name, out.path() + "/out"});
  EXPECT_TRUE(check.exited);
  EXPECT_TRUE(salvage.exited) << salvage.errors;
  return {Json::parse(check.output), Json::parse(salvage.output)};
}

std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

TEST(JsonSchemaE2eTest, BothDocumentsAreOfSchemaOneAndNameAFileTheSameWay) {
  TempDir dir;
  checkfix::make_repaired_set(dir);
  TempDir out;
  const Documents d = documents(dir, "TABLEDEF.DAT", out);
  for (const Json* doc : {&d.check, &d.salvage}) {
    ASSERT_TRUE(doc->is_object());
    EXPECT_EQ(doc->begin().key(), "schema") << *doc;  // the first member
    EXPECT_TRUE(doc->at("schema").is_number_integer());
    EXPECT_EQ(doc->at("schema").get<int>(), 1);
    EXPECT_EQ(doc->at("parameter_file").get<std::string>(), "TABLEDEF.DAT");
    EXPECT_EQ(doc->at("status").get<int>(), 0);
  }
  // Each data file the salvage wrote is described as the checker describes it.
  const Json& salvaged = d.salvage.at("files");
  ASSERT_EQ(salvaged.size(), 2u);
  for (const Json& f : salvaged) {
    const std::string name = f.at("file").get<std::string>();
    SCOPED_TRACE(name);
    EXPECT_FALSE(f.contains("name"));
    int found = 0;
    for (const Json& c : d.check.at("files")) {
      if (c.at("file") != name) continue;
      ++found;
      EXPECT_EQ(c.at("kind"), "data");
      EXPECT_EQ(f.at("kind"), c.at("kind"));
      EXPECT_EQ(f.at("description"), c.at("description"));
    }
    EXPECT_EQ(found, 1);
  }
  EXPECT_EQ(salvaged.at(0).at("description"), "fixed-length data file");
  EXPECT_EQ(salvaged.at(1).at("description"), "variable-length data file");
}

// What stopped the program: the same object in both, with the rebuild's code and file.
TEST(JsonSchemaE2eTest, TheErrorIsTheSameObjectInBoth) {
  TempDir dir;
  TempDir out;
  const Documents d = documents(dir, "NONE.PAR", out);
  for (const Json* doc : {&d.check, &d.salvage}) {
    EXPECT_EQ(doc->at("schema").get<int>(), 1);
    EXPECT_EQ(doc->at("status").get<int>(), 2);
    const Json& error = doc->at("error");
    EXPECT_EQ(keys_of(error), (std::set<std::string>{"message", "code", "file"})) << error;
    EXPECT_EQ(error.at("code").get<int>(), 102);
    EXPECT_EQ(error.at("file").get<int>(), 0);
  }
}

// A parameter file whose name is not UTF-8 (Latin-1 "café.par"): both documents are valid UTF-8
// and give the name byte for byte.
TEST(JsonSchemaE2eTest, ANameThatIsNotUtf8IsGivenByteForByteInBoth) {
  const std::string name = "caf\xE9.par";
  TempDir dir;
  checkfix::make_repaired_set(dir);
  ASSERT_EQ(std::rename(dir.file("TABLEDEF.DAT").c_str(), dir.file(name).c_str()), 0);
  TempDir out;
  const Documents d = documents(dir, name, out);
  for (const Json* doc : {&d.check, &d.salvage}) {
    EXPECT_EQ(doc->at("status").get<int>(), 0) << *doc;
    EXPECT_EQ(doc->at("parameter_file").get<std::string>(), "caf\xEF\xBF\xBD.par");
    EXPECT_EQ(doc->at("parameter_file_hex").get<std::string>(), "636166e92e706172");
  }
  EXPECT_EQ(d.salvage.at("parameter_copy_hex").get<std::string>().substr(0, 2), "2f");  // "/..."
}

}  // namespace
}  // namespace qv::test
