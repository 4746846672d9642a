// The comparer of engine files over the files a real rebuild leaves: the demo set, with the name
// index's keys compressed (key type 12), repaired by the rebuild in process. Node tails may
// differ and nothing else may: every byte of every file is flipped once and must be found exactly
// where it lies unless it is a tail byte; a table of changes checks how each difference is named;
// damaged nodes are compared whole; errors and the directory mode, in process and through the
// built program.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "btree/node_buffer.h"
#include "files/file_header.h"
#include "files/record_mark.h"
#include "tests/support/run_program.h"
#include "tools/compare/directory_compare.h"
#include "tools/compare/engine_file_compare.h"
#include "tools/demo/demo_set.h"
#include "tools/enginefile/engine_files.h"
#include "tools/fixtures/fake_platform.h"

namespace qv::test {
namespace {

namespace ef = qv::enginefile;
using compare::Comparison;
using compare::Verdict;
using Bytes = ef::Bytes;
using Files = std::map<std::string, Bytes>;

// The demo set (tools/demo) with CUSTNAME.IDX's keys compressed, after one complete run.
const Files& rebuilt_set() {
  // The rebuild runs once, at the first call, and later calls share the result, so tests must copy
  // a file before they change it. A failed check in here is reported in whichever test calls
  // first. The checks are EXPECT and not ASSERT because ASSERT needs a function that returns void.
  static const Files files = [] {
    ef::ParameterFile p;
    p.start.buffer_count = 8;
    p.start.node_sectors = 2;
    FakePlatform os;
    for (demo::Scene& s : demo::demo_scenes()) {
      for (ef::IndexLine& index : s.line.indexes) {
        // Must come before the line is pushed into p, since the parameter text made from p is what
        // tells the rebuild the key type.
        if (index.name == "CUSTNAME.IDX") index.key_type = kCompressionBits;
      }
      p.data_files.push_back(s.line);
      for (demo::DemoFile& f : s.files) os.files[f.name] = f.bytes;
    }
    const std::string text = ef::parameter_text(p);
    os.files["PARAM.DAT"] = Bytes(text.begin(), text.end());
    (void)run_in_process(os, {"PARAM.DAT"});
    EXPECT_TRUE(os.console.ends_with("\n\nEnd Of Rebuild.\n")) << os.console;
    // Confirms that the file header carries the compressed key type. Without this the
    // compressed-leaf cases below could pass over plain keys.
    EXPECT_EQ(ef::header_at(os.files["CUSTNAME.IDX"]).key_type(), kCompressionBits);
    return os.files;
  }();
  return files;
}

// at() throws on a name that the set does not hold, where operator[] would not work on a const
// map.
const Bytes& rebuilt(const std::string& name) { return rebuilt_set().at(name); }

// A node of a tree, with the header of the member that owns it.
struct NodeAt {
  std::uint32_t position = 0;
  NodeHeader header;
  // In an index file this is the host's or a member's header, chosen by the node's own member
  // byte. In a variable-length data file it is the file's header. Key length and leaf limit must
  // come from here, as they can differ between members.
  FileHeader tree;
};

// The nodes of an index file, from the end of its header area up to logical_end; or the
// free-space index nodes of a variable-length data file (0xFBFB areas of node_size bytes).
std::vector<NodeAt> nodes_of(const Bytes& file) {
  // A file of any other type gives an empty list, so tail_bytes marks nothing in it and each of
  // its bytes must count as a difference.
  const FileHeader h = ef::header_at(file);
  const std::uint16_t node_size = h.node_size();
  std::vector<NodeAt> nodes;
  auto add = [&](std::uint32_t position, const FileHeader& tree) {
    nodes.push_back({position, decode_node_header(file.data() + position), tree});
  };
  if (h.file_type() == kFileTypeIndex) {
    // logical_end is the offset of the last byte in use, so logical_end + 1 is the length in use.
    // The test keeps a node that ends exactly there and stops before one that would run past it.
    for (std::uint32_t p = ef::index_header_area(node_size, h.member_count());
         p + node_size <= h.logical_end() + 1; p += node_size) {
      // Byte 13 of a node header is its member number, and member headers lie 64 bytes apart from
      // the start of the file. Number 0 gives the host's header at 0, number 1 the header at 64.
      add(p, ef::header_at(file, 64u * file[p + 13]));
    }
  } else if (h.file_type() == kFileTypeVariable) {
    for (const ef::AreaAt& a : ef::variable_areas(file).areas) {
      if (a.mark.mark == kMarkNode) add(a.position, h);
    }
  }
  return nodes;
}

// The first node that `pick` accepts; fails the test when there is none.
NodeAt node_where(const Bytes& file, const std::function<bool(const NodeAt&)>& pick) {
  // Nodes are tried in file order. When none fits, the failure is recorded but the test goes on
  // with an empty node at position 0, so the checks after it can fail as well.
  for (const NodeAt& n : nodes_of(file)) {
    if (pick(n)) return n;
  }
  ADD_FAILURE() << "no such node";
  return {};
}
bool is_leaf(const NodeAt& n) { return n.header.leaf_flag == 1; }

// Which bytes of the file are node tails: body bytes past bytes_used, outside a leaf's high-key
// slot (key_length bytes at body offset leaf_byte_limit).
std::vector<bool> tail_bytes(const Bytes& file) {
  // Starts with no tails, so headers, records, marks and fill outside the nodes stay bytes that
  // must match.
  std::vector<bool> tail(file.size(), false);
  const std::uint16_t node_size = ef::header_at(file).node_size();
  for (const NodeAt& n : nodes_of(file)) {
    const std::uint32_t body = n.position + kNodeHeaderSize;
    const std::uint32_t slot = n.tree.leaf_byte_limit();
    // i is an offset in the node's body. Take a body of 242 bytes with bytes_used 100, a leaf
    // limit of 200 and a key length of 20: in a leaf the tail is 100 to 199 and 220 to 241, while
    // in a branch node it is all of 100 to 241, as a branch has no high-key slot.
    for (std::uint32_t i = n.header.bytes_used; i + kNodeHeaderSize < node_size; ++i) {
      const bool in_slot = is_leaf(n) && i >= slot && i < slot + n.tree.key_length();
      if (!in_slot) tail[body + i] = true;
    }
  }
  return tail;
}

// Puts both byte strings in a new in-memory platform, so no fault setting or file is carried over
// from one comparison to the next.
Comparison compare_bytes(const Bytes& a, const Bytes& b) {
  FakePlatform os({{"a", a}, {"b", b}});
  return compare::compare_engine_files(os, "a", "b");
}

// The seven engine files of the set. PARAM.DAT is left out because it is plain text and has no
// engine header.
constexpr const char* kEngineFiles[] = {"CUSTOMER.DAT", "CUSTOMER.IDX", "CUSTNAME.IDX",
                                        "ORDERS.DAT",   "ORDERS.IDX",   "NOTES.DAT",
                                        "NOTES.IDX"};

// One whole comparison is made for each byte of each file, so the running time grows with the
// square of the file size. Keep the demo set small.
TEST(CompareEngineFiles, EveryByteIsComparedExceptNodeTails) {
  for (const char* name : kEngineFiles) {
    SCOPED_TRACE(name);
    const Bytes& file = rebuilt(name);
    // The unchanged file must equal itself first, or the offsets found below would mean nothing.
    EXPECT_EQ(compare_bytes(file, file).verdict, Verdict::kSame);
    const std::vector<bool> tail = tail_bytes(file);
    for (std::size_t i = 0; i < file.size(); ++i) {
      Bytes changed = file;
      // XOR with a value other than zero changes any byte, so no flip can leave the file as it
      // was.
      changed[i] ^= 0x5A;
      const Comparison got = compare_bytes(file, changed);
      if (tail[i]) {
        ASSERT_EQ(got.verdict, Verdict::kSame) << "tail byte " << i << ": " << got.what;
      } else {
        ASSERT_EQ(got.verdict, Verdict::kDifferent) << "byte " << i;
        // The offset must be the flipped byte itself. This also holds for bytes such as a node's
        // bytes_used, where a comparer that trusted the changed value could report a later place.
        ASSERT_EQ(got.offset, i) << got.what;
      }
    }
  }
}

// The test above changes one tail byte at a time; here all tails of a file change together.
TEST(CompareEngineFiles, NodesWhoseTailsDifferEverywhereAreTheSame) {
  // What a rebuild that zeroes node tails writes, or one that leaves other bytes there.
  for (const char* name :
       {"CUSTOMER.IDX", "CUSTNAME.IDX", "ORDERS.IDX", "NOTES.IDX", "NOTES.DAT"}) {
    SCOPED_TRACE(name);
    const Bytes& file = rebuilt(name);
    const std::vector<bool> tail = tail_bytes(file);
    for (const std::uint8_t fill : {0x00, 0xA5}) {
      Bytes scribbled = file;
      for (std::size_t i = 0; i < file.size(); ++i) {
        if (tail[i]) scribbled[i] = fill;
      }
      // The rebuild writes node tails as zeros: zeros change nothing, other bytes do.
      if (fill == 0x00) {
        EXPECT_TRUE(scribbled == file);
      } else {
        // Guards against an empty test: a file without tail bytes would come out unchanged and be
        // the same for no reason. That is why the list holds files with nodes.
        ASSERT_NE(scribbled, file);
      }
      const Comparison got = compare_bytes(file, scribbled);
      EXPECT_EQ(got.verdict, Verdict::kSame) << got.what;
    }
  }
}

struct Expected {
  std::uint64_t offset;
  std::string what;
};
// The place is a function and not a number because many positions depend on the rebuilt file. It
// also puts off the rebuild until a test runs, as the table itself is set up before main.
struct NamedChange {
  const char* story;
  const char* file;
  // The byte to change in the file, and how the comparer must name it.
  std::function<Expected(const Bytes&)> where;
};

std::string node_name(const NodeAt& n) { return "node at " + std::to_string(n.position); }

const NamedChange kNamedChanges[] = {
    {"host header field", "CUSTOMER.IDX",
     [](const Bytes&) {
       return Expected{20, "header field active_count"};
     }},
    {"member header field", "CUSTOMER.IDX",
     [](const Bytes&) {
       // Member 1's header starts at 64, so this is its byte 41, at file offset 105.
       return Expected{64 + 41, "member 1 header field root_node"};
     }},
    {"zero bytes of the header area", "CUSTOMER.IDX",
     [](const Bytes&) {
       // The headers of the host and of members 1 and 2 would end at 3 * 64 = 192, so 200 is past
       // them as long as the file has no more than two members.
       return Expected{200, "header area past the member headers"};
     }},
    {"entry byte of a leaf", "ORDERS.IDX",
     [](const Bytes& f) {
       // Body offset 3 must be below the leaf's bytes_used, or the changed byte would be a tail
       // byte and no difference.
       const NodeAt n = node_where(f, is_leaf);
       return Expected{n.position + kNodeHeaderSize + 3,
                       node_name(n) + ": entry bytes at body offset 3"};
     }},
    {"key_count of a branch node", "ORDERS.IDX",
     [](const Bytes& f) {
       // Needs a tree of more than one level, since a lone root would be a leaf.
       const NodeAt n = node_where(f, [](const NodeAt& x) { return !is_leaf(x); });
       return Expected{n.position + 8, node_name(n) + ": header field key_count"};
     }},
    {"bytes_used of a member's leaf", "CUSTOMER.IDX",
     [](const Bytes& f) {
       const NodeAt n =
           node_where(f, [](const NodeAt& x) { return is_leaf(x) && x.header.node_member == 1; });
       // bytes_used takes two bytes, 10 and 11 of the node header. This changes the high one, and
       // the field must be named all the same.
       return Expected{n.position + 11, node_name(n) + ": header field bytes_used"};
     }},
    {"high-key slot of a member's leaf", "CUSTOMER.IDX",
     [](const Bytes& f) {
       const NodeAt n =
           node_where(f, [](const NodeAt& x) { return is_leaf(x) && x.header.node_member == 1; });
       // The limit comes from the member's own header, not the host's. The slot lies past the
       // entries but still counts, so its byte 2 must be reported.
       const int slot = n.tree.leaf_byte_limit();
       return Expected{
           n.position + kNodeHeaderSize + slot + 2,
           node_name(n) + ": high-key slot byte 2 (body offset " + std::to_string(slot + 2) + ")"};
     }},
    {"last entry byte of a compressed leaf", "CUSTNAME.IDX",
     [](const Bytes& f) {
       const NodeAt n = node_where(f, is_leaf);
       // The last byte that counts as an entry: the next one, at bytes_used, is outside the
       // entries. An error of one in the comparer's limit shows here.
       const int last = n.header.bytes_used - 1;
       return Expected{n.position + kNodeHeaderSize + last,
                       node_name(n) + ": entry bytes at body offset " + std::to_string(last)};
     }},
    {"extension fill past logical_end of an index", "CUSTOMER.IDX",
     [](const Bytes& f) {
       const std::uint32_t end = ef::header_at(f).logical_end();
       // The file must be longer than its part in use, or there would be no fill byte to change.
       EXPECT_LT(end + 1, f.size());
       return Expected{end + 1, "byte past logical_end " + std::to_string(end)};
     }},
    {"record slot of a fixed-length file", "CUSTOMER.DAT",
     [](const Bytes&) {
       // Records of 64 bytes start at 128, so the third is at 128 + 2 * 64 = 256 and this is its
       // byte 5, at file offset 261.
       return Expected{128 + 2 * 64 + 5, "record slot at 256, byte 5"};
     }},
    {"record mark", "NOTES.DAT",
     [](const Bytes&) {
       // The mark takes the six bytes from 256 to 261, before the area it describes. The name
       // gives the area's position, 262, and not the mark's.
       return Expected{256 + 2, "area at 262: record mark field area_length"};
     }},
    {"record byte of a variable-length file", "NOTES.DAT",
     [](const Bytes&) {
       return Expected{262 + 3, "area at 262 (active record), byte 3"};
     }},
    {"entry byte of a free-space index node", "NOTES.DAT",
     [](const Bytes& f) {
       // The free-space index in a data file is checked as nodes too, but with its own wording, so
       // node_name does not fit here.
       const NodeAt n = node_where(f, is_leaf);
       return Expected{n.position + kNodeHeaderSize, "free-space index node at " +
                                                         std::to_string(n.position) +
                                                         ": entry bytes at body offset 0"};
     }},
    {"high-key slot of a free-space index node", "NOTES.DAT",
     [](const Bytes& f) {
       const NodeAt n = node_where(f, is_leaf);
       const int slot = n.tree.leaf_byte_limit();
       return Expected{n.position + kNodeHeaderSize + slot,
                       "free-space index node at " + std::to_string(n.position) +
                           ": high-key slot byte 0 (body offset " + std::to_string(slot) + ")"};
     }},
    {"extension fill past logical_end of a data file", "NOTES.DAT",
     [](const Bytes& f) {
       const std::uint32_t end = ef::header_at(f).logical_end();
       return Expected{end + 1, "byte past logical_end " + std::to_string(end)};
     }},
    {"a file of no known kind (the parameter file)", "PARAM.DAT",
     [](const Bytes&) {
       // No structure is known for a text file, so the name is just the byte's offset.
       return Expected{70, "byte 70 of a file of no known kind"};
     }},
};

TEST(CompareEngineFiles, EachDifferenceIsNamed) {
  for (const NamedChange& c : kNamedChanges) {
    SCOPED_TRACE(c.story);
    const Bytes& file = rebuilt(c.file);
    // Asked of the unchanged file, since the change may hit the very fields that lead to the
    // place.
    const Expected want = c.where(file);
    // Keeps the change below inside the buffer. A place past the end stops the test.
    ASSERT_LT(want.offset, file.size());
    Bytes changed = file;
    changed[want.offset] ^= 0x5A;
    const Comparison got = compare_bytes(file, changed);
    EXPECT_EQ(got.verdict, Verdict::kDifferent);
    EXPECT_EQ(got.offset, want.offset);
    EXPECT_EQ(got.what, want.what);
  }
}

// When one file is the start of the other, the offset is the length of the shorter: the first byte
// that one has and the other lacks.
TEST(CompareEngineFiles, FilesOfAnotherLengthDifferWhereTheShorterEnds) {
  const Bytes& file = rebuilt("ORDERS.IDX");
  Bytes longer = file;
  longer.push_back(0xFF);
  Comparison got = compare_bytes(file, longer);
  EXPECT_EQ(got.verdict, Verdict::kDifferent);
  EXPECT_EQ(got.offset, file.size());
  EXPECT_EQ(got.what, "file length: the first file has 12288 bytes, the second 12289");
  // Cut inside the last node: its bytes that are left are compared byte for byte.
  const Bytes shorter(file.begin(), file.end() - 100);
  // 12288 - 100 = 12188. The bytes left of the cut node are equal, so the length is the first
  // difference.
  got = compare_bytes(file, shorter);
  EXPECT_EQ(got.offset, shorter.size());
  EXPECT_EQ(got.what, "file length: the first file has 12288 bytes, the second 12188");
  // An earlier difference comes first.
  longer[20] ^= 1;
  // Byte 20 comes before the end of either file, so it is reported in place of the length.
  EXPECT_EQ(compare_bytes(file, longer).offset, 20u);
}

// Damage to a node's header, made in both files alike: the node is then compared whole, and a
// difference in its tail is found.
struct NodeDamage {
  // damage is applied to one copy before the second is made from it. because gives the reason the
  // comparer must state; it gets the node as it was before the damage, for reasons that quote its
  // counts.
  std::function<void(Bytes&, const NodeAt&)> damage;
  std::function<std::string(const NodeAt&)> because;
};

const NodeDamage kNodeDamages[] = {
    {[](Bytes& f, const NodeAt& n) { store_u16_le(&f[n.position + 10], 0xFFFF); },
     [](const NodeAt&) { return std::string("bytes_used 65535 passes the body of 242 bytes"); }},
    {[](Bytes& f, const NodeAt& n) { f[n.position + 12] = 7; },
     [](const NodeAt&) { return std::string("leaf_flag 7"); }},
    {[](Bytes& f, const NodeAt& n) { f[n.position + 13] = 3; },
     [](const NodeAt&) { return std::string("node_member 3 has no member header"); }},
    {[](Bytes& f, const NodeAt& n) { store_i16_le(&f[n.position + 8], -1); },
     [](const NodeAt&) { return std::string("key_count -1"); }},
    {[](Bytes& f, const NodeAt& n) {
       // One entry too many is a count that looks possible by itself. It is found out when the
       // entries are walked: a leaf of 5 entries marked as 6 no longer ends at bytes_used.
       store_i16_le(&f[n.position + 8], static_cast<std::int16_t>(n.header.key_count + 1));
     },
     [](const NodeAt& n) {
       // The node passed in still has the old count, so one is added here to match what was
       // stored.
       return std::to_string(n.header.key_count + 1) + " entries do not end at bytes_used " +
              std::to_string(n.header.bytes_used);
     }},
    {[](Bytes& f, const NodeAt&) { store_i16_le(&f[54], 99); },  // the host's leaf_max_keys
     [](const NodeAt&) { return std::string("member 0 has no geometry of the engine"); }},
};

TEST(CompareEngineFiles, NodesThatCannotBeDecodedAreComparedWhole) {
  const Bytes& file = rebuilt("ORDERS.IDX");
  const NodeAt leaf = node_where(file, is_leaf);
  // One byte into the tail. The check below keeps it short of the high-key slot, so in a sound
  // node this byte would be ignored, and being reported proves that the node was compared whole.
  const std::uint32_t tail = leaf.header.bytes_used + 1;
  ASSERT_LT(tail, leaf.tree.leaf_byte_limit());
  for (const NodeDamage& d : kNodeDamages) {
    const std::string because = d.because(leaf);
    SCOPED_TRACE(because);
    Bytes a = file;
    d.damage(a, leaf);
    // Copied after the damage, so the damage is no difference and the tail byte is the one place
    // where the files differ.
    Bytes b = a;
    b[leaf.position + kNodeHeaderSize + tail] ^= 0x5A;
    const Comparison got = compare_bytes(a, b);
    EXPECT_EQ(got.verdict, Verdict::kDifferent);
    EXPECT_EQ(got.offset, leaf.position + kNodeHeaderSize + tail);
    EXPECT_EQ(got.what, node_name(leaf) + ": body offset " + std::to_string(tail) +
                            " (the node is compared whole: " + because + ")");
  }
}

TEST(CompareEngineFiles, ReadsThatFailAreErrorsAndShortReadsAreNot) {
  const Bytes& file = rebuilt("CUSTOMER.IDX");
  {
    FakePlatform os({{"a", file}});
    const Comparison got = compare::compare_engine_files(os, "a", "b");
    EXPECT_EQ(got.verdict, Verdict::kError);
    EXPECT_EQ(got.what, "cannot open b");
  }
  {
    FakePlatform os({{"a", file}, {"b", file}});
    // The first seek is for a and the second for b, as the expected message shows: b fails at
    // offset 0.
    os.fail_seek_at = 2;
    const Comparison got = compare::compare_engine_files(os, "a", "b");
    EXPECT_EQ(got.verdict, Verdict::kError);
    EXPECT_EQ(got.what, "cannot read b at 0");
  }
  {
    FakePlatform os({{"a", file}, {"b", file}});
    // The first read gives 10 bytes though the file has more. The comparer must read on and not
    // take this for the end of the file.
    os.short_read_at = 1;
    os.short_read_bytes = 10;
    EXPECT_EQ(compare::compare_engine_files(os, "a", "b").verdict, Verdict::kSame);
    // Without this, kSame would also come out if the short read had never taken place.
    EXPECT_TRUE(os.fired);
  }
}

TEST(CompareFileSets, EngineFilesAreComparedByNameAndOthersLeftOut) {
  FakePlatform os;
  for (const char* name : {"CUSTOMER.IDX", "NOTES.DAT", "ORDERS.IDX", "PARAM.DAT"}) {
    os.files[std::string("a/") + name] = rebuilt(name);
    os.files[std::string("b/") + name] = rebuilt(name);
  }
  // 262 is the first byte of the record area that starts there, hence "byte 0" and 0x106 in the
  // text below.
  os.files["b/NOTES.DAT"][262] ^= 1;
  os.files["b/PARAM.DAT"].push_back('\n');  // not an engine file: left out
  // The lists decide what is compared, not the files present: b/ORDERS.IDX exists, but it is not
  // in b's list and so counts as being only in a.
  const compare::FileSet a{"a", {"CUSTOMER.IDX", "NOTES.DAT", "ORDERS.IDX", "PARAM.DAT"}};
  // MISSING.IDX is listed but cannot be opened.
  const compare::FileSet b{"b", {"CUSTOMER.IDX", "MISSING.IDX", "NOTES.DAT", "PARAM.DAT"}};
  const compare::SetComparison got = compare::compare_file_sets(os, a, b);
  // A file that cannot be read outranks the differences also found. MISSING.IDX is in b's list
  // alone, yet it is reported as unreadable and not as only in b.
  EXPECT_EQ(got.verdict, Verdict::kError);
  // Lines come in name order, with none for CUSTOMER.IDX, which is the same. A file found on one
  // side counts as different, so NOTES.DAT and ORDERS.IDX make 2, and PARAM.DAT is not in the
  // total of 4.
  EXPECT_EQ(compare::describe(got),
            "MISSING.IDX: cannot read b/MISSING.IDX\n"
            "NOTES.DAT: differ at offset 262 (0x106): area at 262 (active record), byte 0\n"
            "ORDERS.IDX: only in a\n"
            "4 engine files: 1 the same, 2 different, 1 not compared\n");
}

// The built program over two directories that the built rebuild repaired.
class CompareProgram : public ::testing::Test {
 protected:
  // Both directories get the same files and the same run, so they start out equal. If a rebuild
  // fails, the ASSERT ends SetUp and the test body is not run.
  void SetUp() override {
    for (TempDir* dir : {&a_, &b_}) {
      for (const demo::DemoFile& f : demo::demo_set()) dir->write(f.name, f.bytes);
      const std::string output = run_rebuild_output(*dir, {});
      ASSERT_TRUE(output.ends_with("\n\nEnd Of Rebuild.\n")) << output;
    }
  }
  ProgramResult compare(const std::string& x, const std::string& y) {
    return run_binary(QVAULT_COMPARE_BINARY, a_, {x, y});
  }
  TempDir a_;
  TempDir b_;
};

// Exit status 0 means the same, 1 different and 2 an error. The steps build on each other: the
// changes made to b_ stay for all later comparisons, so their order matters.
TEST_F(CompareProgram, TellsSameDifferentAndErrorsByItsExitStatus) {
  ProgramResult got = compare(a_.path(), b_.path());
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.output, "7 engine files: 7 the same, 0 different, 0 not compared\n");

  // Zeroed node tails, as a rebuild that clears them leaves them: still the same.
  for (const char* name : {"CUSTOMER.IDX", "NOTES.DAT"}) {
    Bytes file = b_.read(name);
    const std::vector<bool> tail = tail_bytes(file);
    for (std::size_t i = 0; i < file.size(); ++i) {
      if (tail[i]) file[i] = 0;
    }
    b_.write(name, file);
  }
  got = compare(a_.path(), b_.path());
  EXPECT_EQ(got.exit_status, 0) << got.output;

  Bytes orders = b_.read("ORDERS.IDX");
  orders[20] ^= 1;
  b_.write("ORDERS.IDX", orders);
  // Must succeed, since both the directory result below and the later "cannot open" case need the
  // file to be gone.
  ASSERT_EQ(std::remove(b_.file("NOTES.IDX").c_str()), 0);
  got = compare(a_.path(), b_.path());
  // Between directories a file missing from one side is a difference, status 1. When the same file
  // is named directly, further down, it is an error, status 2.
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(got.output, "NOTES.IDX: only in " + a_.path() +
                            "\nORDERS.IDX: differ at offset 20 (0x14): header field active_count"
                            "\n7 engine files: 5 the same, 2 different, 0 not compared\n");

  got = compare(a_.file("ORDERS.IDX"), b_.file("ORDERS.IDX"));
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(got.output, a_.file("ORDERS.IDX") + " and " + b_.file("ORDERS.IDX") +
                            ": differ at offset 20 (0x14): header field active_count\n");
  // This pair is still equal although the directories now differ, so the status depends on the two
  // named files alone.
  got = compare(a_.file("CUSTOMER.IDX"), b_.file("CUSTOMER.IDX"));
  EXPECT_EQ(got.exit_status, 0);

  got = compare(a_.file("NOTES.IDX"), b_.file("NOTES.IDX"));
  EXPECT_EQ(got.exit_status, 2);
  EXPECT_EQ(got.errors, "qvault-compare: cannot open " + b_.file("NOTES.IDX") + "\n");
  // A directory against a file is an error, not a difference.
  got = compare(a_.path(), b_.file("ORDERS.IDX"));
  EXPECT_EQ(got.exit_status, 2);
  // Calls run_binary itself because the compare helper passes two paths, and this case needs one.
  got = run_binary(QVAULT_COMPARE_BINARY, a_, {a_.path()});
  EXPECT_EQ(got.exit_status, 2);
}

}  // namespace
}  // namespace qv::test
