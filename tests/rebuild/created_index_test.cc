// tests/rebuild/created_index_test.cc: the index files a run re-creates, in process over the
// reference set (four indexes re-created: CUST.IDX, CUSTNAME.IDX missing before, NOTES.IDX,
// NOTESB.IDX): each takes the owner of the file it replaces, or of its data file, before any key
// is written; an owner that cannot be given is one line on standard error and changes nothing
// else; a symbolic link put at an index file's name between its removal and its creation is
// never created or written through.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "files/file_header.h"
#include "tests/reliability/scenario.h"

namespace qv::test::reliability {
namespace {

const std::map<std::string, FileOwner> kOwners = {{"CUST.DAT", {100, 200, 0664}},
                                                  {"NOTES.DAT", {101, 201, 0660}},
                                                  {"CUST.IDX", {102, 202, 0640}},
                                                  {"NOTES.IDX", {103, 203, 0604}},
                                                  {"NOTESB.IDX", {104, 204, 0644}}};

struct Recreated {
  const char* name;
  std::int16_t number;
  FileOwner owner;   // what it takes
  const char* from;  // as the line names it
};
// In the order of their creation.
const Recreated kRecreated[] = {
    {"CUST.IDX", 1, kOwners.at("CUST.IDX"), "the file it replaces"},
    {"CUSTNAME.IDX", 4, kOwners.at("CUST.DAT"), "its data file CUST.DAT"},
    {"NOTES.IDX", 6, kOwners.at("NOTES.IDX"), "the file it replaces"},
    {"NOTESB.IDX", 9, kOwners.at("NOTESB.IDX"), "the file it replaces"},
};

// Notes how many bytes each file held when it was given its owner.
class OwnerWatch : public FakePlatform {
 public:
  using FakePlatform::FakePlatform;
  std::map<std::string, std::size_t> size_at_owner;
  bool set_owner(int handle, const FileOwner& owner) override {
    const std::string name = name_of(handle);
    size_at_owner[name] = files[name].size();
    return FakePlatform::set_owner(handle, owner);
  }
};

// The bytes in front of an index file's first node: its headers, whole nodes.
std::size_t header_area(const ef::Bytes& index) {
  const FileHeader h = ef::header_at(index);
  const std::size_t headers = kFileHeaderSize * static_cast<std::size_t>(h.member_count() + 1);
  return (headers + h.node_size() - 1) / h.node_size() * h.node_size();
}

TEST(CreatedIndex, TakesTheOwnerOfTheFileItReplacesOrOfItsDataFileBeforeAnyKey) {
  OwnerWatch os(reference_files());
  os.owners = kOwners;
  (void)run_in_process(os, {kParameterFile});
  EXPECT_EQ(transcript_of(os.console).verdict, run_verdict());
  EXPECT_EQ(os.errors, "");
  EXPECT_EQ(check_findings(os.files), "");
  for (const Recreated& r : kRecreated) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(os.owner(r.name), r.owner);
    ASSERT_EQ(os.size_at_owner.count(r.name), 1u);
    const ef::Bytes& index = os.files.at(r.name);
    EXPECT_LE(os.size_at_owner.at(r.name), header_area(index)) << "a node was written first";
    EXPECT_GT(index.size(), header_area(index));
  }
  for (const char* data : {"CUST.DAT", "NOTES.DAT"}) EXPECT_EQ(os.owner(data), kOwners.at(data));
}

// Whichever index cannot be given its owner: one line that names it, the owner and where the
// owner comes from; the console, every byte and the other owners as without the failure.
TEST(CreatedIndex, AnOwnerThatCannotBeGivenIsOneLineAndTheRunGoesOn) {
  FakePlatform clean(reference_files());
  clean.owners = kOwners;
  (void)run_in_process(clean, {kParameterFile});
  ASSERT_EQ(transcript_of(clean.console).verdict, run_verdict());
  for (int n = 1; n <= 4; ++n) {
    const Recreated& failed = kRecreated[n - 1];
    SCOPED_TRACE(failed.name);
    FakePlatform os(reference_files());
    os.owners = kOwners;
    os.fail_set_owner_at = n;
    (void)run_in_process(os, {kParameterFile});
    EXPECT_EQ(os.console, clean.console);
    EXPECT_EQ(os.files, clean.files);
    char figures[64];
    std::snprintf(figures, sizeof figures, "the owner %u, group %u and mode %04o of ",
                  failed.owner.user, failed.owner.group, failed.owner.permissions);
    EXPECT_EQ(os.errors, std::string("qvault-rebuild: the re-created index file ") + failed.name +
                             " could not be given " + figures + failed.from +
                             "; it stays readable and writable by this run's user alone\n");
    for (const Recreated& r : kRecreated) {
      EXPECT_EQ(os.owner(r.name), &r == &failed ? FakePlatform::kRunOwner : r.owner) << r.name;
    }
  }
}

struct PlantedCase {
  const char* what;
  const char* index;
  std::int16_t number;
  bool target_exists;
};

// A link put at the index file's name right after the run removed the old file (or looked to
// remove a missing one) is neither created nor written through: the run stops with 16 and the
// index's number, a line on standard error says why, and the link's target is as it was.
TEST(CreatedIndex, ALinkPutInPlaceOfTheRemovedFileIsNeverFollowed) {
  constexpr PlantedCase kCases[] = {
      {"a link to a file, for a removed index", "CUST.IDX", 1, true},
      {"a dangling link, for a removed index", "CUST.IDX", 1, false},
      {"a link to a file, for a missing index", "CUSTNAME.IDX", 4, true},
  };
  FakePlatform clean(reference_files());
  (void)run_in_process(clean, {kParameterFile});
  const ef::Bytes other = {'a', 'n', 'o', 't', 'h', 'e', 'r', '\n'};
  for (const PlantedCase& c : kCases) {
    SCOPED_TRACE(c.what);
    FakePlatform os(reference_files());
    if (c.target_exists) os.files["ELSEWHERE"] = other;
    os.planted_links.push_back({c.index, "ELSEWHERE", false});
    (void)run_in_process(os, {kParameterFile});
    ASSERT_TRUE(os.planted_links.empty()) << "the index was never removed";
    const std::string examining = std::string("Examining index file ") + c.index + ".";
    const std::string rebuilding = "\n\nRebuilding index file ";
    const std::size_t at = clean.console.find(rebuilding, clean.console.find(examining));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(os.console, clean.console.substr(0, at + rebuilding.size()) +
                              run_verdict(CREATE_FAILED_ERR, c.number));
    EXPECT_EQ(os.errors, std::string("qvault-rebuild: ") + c.index +
                             " is a symbolic link; a run creates and writes its own files only "
                             "in place, never through a link, and stopped with Error Code 16. "
                             "Remove the link and run qvault-rebuild again.\n"
                             "qvault-rebuild: cannot create " +
                             c.index + " (file " + std::to_string(c.number) +
                             "): a symbolic link stands at its name. Free space or give write "
                             "permission to the directory, remove any symbolic link at the "
                             "name, and run again.\n");
    EXPECT_EQ(os.links.at(c.index), "ELSEWHERE");
    if (c.target_exists) {
      EXPECT_EQ(os.files.at("ELSEWHERE"), other);
    } else {
      EXPECT_FALSE(os.exists("ELSEWHERE"));
    }
    Files left = os.files;
    left.erase("ELSEWHERE");
    EXPECT_TRUE(only_named_files(left, true));
  }
}

}  // namespace
}  // namespace qv::test::reliability
