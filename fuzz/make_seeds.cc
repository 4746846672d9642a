// fuzz/make_seeds.cc: qvault-fuzz-seeds DIR writes the seed corpora of every target into
// DIR/<target>/, as files named seed-*: the file set of fuzz/fuzz_support.h, the test fixtures
// (the spine set, the demo set) and the damage the test suites build, each in the input format of
// its target (fuzz/targets.h). The same bytes every time; files named regress-* (found by
// fuzzing) are never touched.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "files/coding.h"
#include "files/file_header.h"
#include "files/record_mark.h"
#include "fuzz/fuzz_support.h"
#include "tools/fixtures/spine_set.h"
#include "tools/demo/demo_set.h"
#include "tools/enginefile/engine_files.h"

namespace {

using qv::fuzz::Bytes;
namespace ef = qv::enginefile;
namespace fz = qv::fuzz;

// Set once by main before the seed functions run; put builds every output path from it.
std::string g_root;
// Rises only after a write that left the stream in order, so the total main prints leaves out a
// seed that failed.
int g_written = 0;

// Writes one seed and ends the program with status 1 if that fails. Names must be unique within a
// target: a second seed of the same name truncates the first, yet both are counted.
void put(const std::string& target, const std::string& name, const Bytes& bytes) {
  // The result of mkdir is ignored because the directory usually exists from an earlier seed or
  // run. If it could not be made, opening the file below fails instead.
  const std::string dir = g_root + "/" + target;
  ::mkdir(dir.c_str(), 0755);
  std::ofstream out(dir + "/seed-" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state and the write then does nothing, so this one
  // test covers both.
  if (!out) {
    std::fprintf(stderr, "cannot write %s/seed-%s\n", dir.c_str(), name.c_str());
    std::exit(1);
  }
  ++g_written;
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Puts the selector bytes of a target in front of the file bytes: {1, 0xFF} and a file of 500
// bytes give 502 bytes, the file starting at index 2.
Bytes with_prefix(std::initializer_list<std::uint8_t> prefix, const Bytes& bytes) {
  Bytes out(prefix);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// A copy of `file` with its header (or the one at `offset`) changed by `change`.
template <typename Change>
Bytes with_header(Bytes file, Change change, std::size_t offset = 0) {
  // The file was taken by value, so callers can pass the shared consistent set and still find it
  // unchanged. The header is decoded, edited and stored back at the same offset; all other bytes
  // stay as they were.
  qv::FileHeader h = ef::header_at(file, offset);
  change(h);
  ef::put_header(file, h, offset);
  return file;
}

// Only shortens: a file already at or below the size comes back whole, so a limit larger than the
// file is harmless.
Bytes cut(Bytes file, std::size_t size) {
  if (file.size() > size) file.resize(size);
  return file;
}

// The name must be one of the set's files, since at() throws for any other. The reference points
// into the set that is built once, so callers copy the bytes before changing them.
const Bytes& set_file(const char* name) { return fz::consistent_set().at(name); }

// ---------------------------------------------------------------------------------------------

void param_file_seeds() {
  const ef::ParameterFile set = fz::set_parameter_file();
  put("param_file", "set-lines", text_bytes(ef::parameter_text(set)));
  put("param_file", "set-one-line", text_bytes(ef::parameter_text(set, ef::Layout::kOneLine)));
  put("param_file", "set-field-per-line",
      text_bytes(ef::parameter_text(set, ef::Layout::kFieldPerLine)));
  put("param_file", "spine", text_bytes(ef::parameter_text(qv::test::spine::sound_parameters())));
  for (const qv::demo::DemoFile& f : qv::demo::demo_set()) {
    if (f.name == qv::demo::kParameterFile) put("param_file", "demo", f.bytes);
  }
  // A start line with no file lines after it.
  put("param_file", "start-line-only", text_bytes("6 0 2 0\n"));
  // The second and fourth fields add up to 37 + 3 = 40 here and to 38 + 3 = 41 in the next seed,
  // so the pair sits on both sides of that step.
  put("param_file", "forty-files", text_bytes("6 37 1 3\n"));
  put("param_file", "forty-one-files", text_bytes("6 38 1 3\n"));

  // One field changed at a time: line, field, new text.
  struct Change {
    const char* name;
    int line;
    int field;
    const char* text;
  };
  const Change changes[] = {
      {"data-number-taken", 9, 0, "2"},   // NOTES.DAT claims CUST.DAT's number: 46
      {"data-number-range", 1, 0, "9"},   // the file count: 22
      {"too-many-keys", 1, 5, "7"},       // 107
      {"fixed-record-short", 1, 2, "4"},  // 106
      {"name-32", 1, 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},        // 106
      {"index-name-32", 2, 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},  // 111
      {"index-not-a-number", 2, 2, "ten"},                          // 111
      {"index-segments-4", 2, 10, "4"},                             // 109
      {"key-length-short", 2, 2, "6"},                              // 115
      {"member-number", 5, 0, "2"},                                 // 108
      {"member-segments-4", 5, 6, "4"},                             // 109
      {"segment-past-record", 3, 0, "62"},                          // 110
      {"segment-translated", 3, 2, "32"},                           // 110
      {"segment-mode-7", 3, 2, "7"},                     // fatal 226 when the index is loaded
      {"segment-negative", 3, 1, "-4"},                  // 115
      {"index-named-like-data", 2, 1, "NOTES.DAT"},      // 18: never removed
      {"index-named-like-param", 2, 1, "TABLEDEF.DAT"},  // 18
      {"node-sectors-1", 0, 2, "1"},  // nodes of 128 bytes: every index re-created
      {"buffers-2", 0, 0, "2"},       // 11
      {"key-length-32", 2, 2, "32"},  // with a 28-byte segment
  };
  for (const Change& c : changes) {
    // The lines are made afresh for each entry, so one entry's change never carries over into the
    // next.
    ef::ParameterLines lines = ef::parameter_lines(set);
    lines[static_cast<std::size_t>(c.line)][static_cast<std::size_t>(c.field)] = c.text;
    if (std::string(c.name) == "key-length-32") lines[4][1] = "24";
    put("param_file", c.name, text_bytes(ef::render(lines)));
  }
  ef::ParameterLines truncated = ef::parameter_lines(set);
  truncated.resize(6);
  put("param_file", "ends-inside-member", text_bytes(ef::render(truncated)));
}

// ---------------------------------------------------------------------------------------------

constexpr std::uint8_t kCust = 0;
// The first input byte is made by OR-ing these values: bit 0 picks the data file, the next two are
// independent switches. NOTES.DAT with indexes and left open is 1 | 2 | 4 = 7.
constexpr std::uint8_t kNotes = 1;
constexpr std::uint8_t kIndexes = 2;
constexpr std::uint8_t kLeftOpen = 4;

void rebuild_run_seeds() {
  const Bytes& cust = set_file("CUST.DAT");
  const Bytes& notes = set_file("NOTES.DAT");
  const fz::FileSet fixture = fz::fixture_data_files();
  // OR-ing two bytes gives an int, which a braced list of bytes refuses as narrowing, hence the
  // cast.
  auto put_cust = [&](const std::string& name, std::uint8_t bits, const Bytes& bytes) {
    put("rebuild_run", "cust-" + name,
        with_prefix({static_cast<std::uint8_t>(kCust | bits)}, bytes));
  };
  auto put_notes = [&](const std::string& name, std::uint8_t bits, const Bytes& bytes) {
    put("rebuild_run", "notes-" + name,
        with_prefix({static_cast<std::uint8_t>(kNotes | bits)}, bytes));
  };

  put_cust("consistent", kIndexes, cust);
  put_cust("consistent-no-indexes", 0, cust);
  // The file bytes are the consistent ones; the left-open state is carried by the prefix bit
  // alone.
  put_cust("left-open", kIndexes | kLeftOpen, cust);
  put_cust("fixture", 0, fixture.at("CUST.DAT"));
  put_cust("stamp-96", kIndexes,
           with_header(cust, [](qv::FileHeader& h) { h.set_header_version(96); }));
  put_cust("stamp-79", kIndexes,
           with_header(cust, [](qv::FileHeader& h) { h.set_header_version(79); }));
  put_cust("compacted", kIndexes, with_header(cust, [](qv::FileHeader& h) {
             h.set_update_flag(qv::kUpdateFlagCompacted);
           }));
  // Slots of 100 bytes no longer line up with the 64-byte records that are really in the file.
  put_cust("record-length-100", kIndexes,
           with_header(cust, [](qv::FileHeader& h) { h.set_record_length(100); }));
  put_cust("members-recorded", kIndexes, with_header(cust, [](qv::FileHeader& h) {
             h.set_member_count(3);
             h.set_member_number(1);
           }));
  // Types 0 and 2 both pass as data files in looks_like_data_file, so the header stays plausible
  // while the contents are still fixed-length records.
  put_cust("file-type-2", kIndexes,
           with_header(cust, [](qv::FileHeader& h) { h.set_file_type(2); }));
  put_cust("variable-bit", kIndexes,
           with_header(cust, [](qv::FileHeader& h) { h.set_file_mode(4); }));
  put_cust("key-length-40", kIndexes,
           with_header(cust, [](qv::FileHeader& h) { h.set_key_length(40); }));
  put_cust("chain-garbage", kIndexes | kLeftOpen, with_header(cust, [](qv::FileHeader& h) {
             h.set_delete_chain(0xDEADBEEF);
             h.set_active_count(-5);
           }));
  Bytes partial = cust;
  // 30 bytes are less than one 64-byte record, so the addition can never form a whole slot.
  partial.resize(partial.size() + 30, 'Z');
  put_cust("partial-record", kIndexes | kLeftOpen, partial);
  // A header takes 64 bytes: this seed keeps exactly that and no records, while the next one stops
  // inside it at byte 30.
  put_cust("header-only", kLeftOpen, cut(cust, 64));
  put_cust("short-header", kLeftOpen, cut(cust, 30));
  for (const qv::demo::DemoFile& f : qv::demo::demo_set()) {
    if (f.name == "CUSTOMER.DAT") put_cust("demo-customers", kIndexes, cut(f.bytes, 2048 + 20));
    if (f.name == "NOTES.DAT") put_notes("demo-notes", kIndexes, cut(f.bytes, 2048));
  }

  put_notes("consistent", kIndexes, notes);
  put_notes("consistent-no-indexes", 0, notes);
  put_notes("left-open", kIndexes | kLeftOpen, notes);
  put_notes("fixture", 0, fixture.at("NOTES.DAT"));
  put_notes("stamp-95", kIndexes, with_header(notes, [](qv::FileHeader& h) {
              h.set_header_version(95);
              h.set_leaf_max_keys(40);
            }));
  // Marks are walked from node_size + 6, which is 262 for the set's 256-byte nodes. With 32 the
  // walk starts at 38, and with 512 at 518, away from the first area.
  put_notes("node-size-32", kIndexes | kLeftOpen,
            with_header(notes, [](qv::FileHeader& h) { h.set_node_size(32); }));
  put_notes("node-size-512", kIndexes | kLeftOpen,
            with_header(notes, [](qv::FileHeader& h) { h.set_node_size(512); }));

  // Areas with damage the rescan repairs or stops at.
  ef::VariableFile v;
  v.header = ef::variable_data_header(256, 10, 1024);
  v.header.set_update_flag(qv::kUpdateFlagInProgress);
  // The explicit length keeps the embedded zero bytes; without it the string would end after 7
  // bytes. The first 10 bytes are the fixed part (6 + 2 + 2), the other 12 the variable part with
  // two zero-ended texts.
  const Bytes rec = text_bytes(std::string("E00005\x01\x00  fifth\0gamma\0", 22));
  // The variants below replace areas by index (1 the node, 2 the second free area, 3 the first
  // record), so a change of order here changes what they damage. The raw area at index 4 is an
  // active record of 18 bytes with 0 in use.
  v.areas = {ef::free_area(100),
             ef::node_area(256),
             ef::free_area(50),
             ef::record_area(rec),
             ef::raw_area(qv::kMarkActive, 18, 0),
             ef::free_area(20),
             ef::record_area(rec, 40)};
  v.fill_bytes = 100;
  put_notes("merges-and-fill", kIndexes, ef::build_variable_file(v));
  ef::VariableFile bad_node = v;
  // One byte short of the 256-byte node that the header promises.
  bad_node.areas[1] = ef::raw_area(qv::kMarkNode, 255, 255);
  put_notes("node-255", kIndexes, ef::build_variable_file(bad_node));
  ef::VariableFile unknown = v;
  unknown.areas[2] = ef::raw_area(0xFCFC, 50, 0);
  put_notes("mark-fcfc", kIndexes, ef::build_variable_file(unknown));
  // Same areas as the base file, including the active record with nothing in use, but under a
  // clean flag instead of the in-progress one.
  ef::VariableFile clean_empty = v;
  clean_empty.header.set_update_flag(qv::kUpdateFlagClean);
  put_notes("clean-empty-record", kIndexes, ef::build_variable_file(clean_empty));
  ef::VariableFile long_used = v;
  // The mark claims 300 bytes in use inside an area of 10, although the record supplied has 22.
  long_used.areas[3] = ef::raw_area(qv::kMarkActive, 10, 300, rec);
  put_notes("used-past-area", kIndexes, ef::build_variable_file(long_used));
}

// ---------------------------------------------------------------------------------------------

void open_index_seeds() {
  struct Open {
    const char* name;
    std::uint8_t mode;
    std::uint8_t selector;  // file number + 2, bit 64: block n + 2 in use
    Bytes file;
  };
  const Bytes& cust_idx = set_file("CUST.IDX");
  const Bytes& subj = set_file("NOTESUBJ.IDX");
  // The selector is the file number plus 2, so 2 opens as number 0, 41 as 39, 42 as 40 and 0 as
  // -2. In the member-busy seed, 2 | 64 = 66 opens NOTESUBJ.IDX as 0 while block 2, where its
  // second member would go, is taken.
  std::vector<Open> opens = {
      {"cust-idx", 0, 2, cust_idx},
      {"cust-idx-mode-2", 2, 2, cust_idx},
      {"cust-idx-read-only", 9, 2, cust_idx},
      {"cust-idx-at-39", 0, 41, cust_idx},
      {"cust-idx-member-busy", 0, 2 | 64, subj},
      {"custname-idx", 0, 5, set_file("CUSTNAME.IDX")},
      {"notes-idx", 1, 7, set_file("NOTES.IDX")},
      {"notesubj-idx", 0, 8, subj},
      {"cust-dat", 0, 4, set_file("CUST.DAT")},
      {"notes-dat", 0, 6, set_file("NOTES.DAT")},
      {"number-40", 0, 42, cust_idx},
      {"number-negative", 0, 0, cust_idx},
      {"empty-31-members", 0, 2,
       ef::build_empty_index_file(
           {256, {8, 0, 0}, std::vector<ef::IndexKey>(31, {8, 0, 1}), 512, 0})},
      {"truncated-members", 0, 2, cut(subj, 100)},
      {"truncated-header", 0, 2, cut(cust_idx, 40)},
  };
  // Every seed made this way is NOTESUBJ.IDX opened in mode 0 as file number 0, with one edit to
  // the host header at offset 0. That index is used because it has two members.
  auto changed = [&](const char* name, auto change) {
    opens.push_back({name, 0, 2, with_header(subj, change)});
  };
  changed("stamp-96", [](qv::FileHeader& h) { h.set_header_version(96); });
  changed("left-open", [](qv::FileHeader& h) { h.set_update_flag(0xFF); });
  changed("compacted", [](qv::FileHeader& h) { h.set_update_flag('c'); });
  changed("compacted-stamp-96", [](qv::FileHeader& h) {
    h.set_update_flag('c');
    h.set_header_version(96);
  });
  changed("key-type-2", [](qv::FileHeader& h) { h.set_key_type(2); });
  changed("key-type-5", [](qv::FileHeader& h) { h.set_key_type(5); });
  changed("members-32", [](qv::FileHeader& h) { h.set_member_count(32); });
  changed("member-number-1", [](qv::FileHeader& h) { h.set_member_number(1); });
  changed("node-size-512", [](qv::FileHeader& h) { h.set_node_size(512); });
  changed("key-length-33", [](qv::FileHeader& h) { h.set_key_length(33); });
  changed("file-type-3", [](qv::FileHeader& h) { h.set_file_type(3); });
  // A multiple of 256, so the position is still aligned to a node and only its distance past the
  // end of the file is wrong.
  changed("root-past-end", [](qv::FileHeader& h) { h.set_root_node(0x7FFFFF00); });
  // Member headers follow the host header at steps of 64 bytes: offset 64 is the first member, and
  // 128 in the next seed is the second.
  opens.push_back({"member-key-type-3", 0, 2,
                   with_header(
                       subj, [](qv::FileHeader& h) { h.set_key_type(3); }, 64)});
  opens.push_back({"member-garbage", 0, 2,
                   with_header(
                       subj,
                       [](qv::FileHeader& h) {
                         // A fixed pattern rather than random bytes, so every run writes the same
                         // seed: byte 0 is 0xA5, byte 1 is 0xA5 ^ 0x25 = 0x80.
                         for (std::size_t i = 0; i < h.bytes.size(); ++i) {
                           h.bytes[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 37));
                         }
                         // Must come after the loop, which overwrites the whole header; it leaves
                         // the key type as the one field that is not garbage.
                         h.set_key_type(0);
                       },
                       128)});
  for (const Open& o : opens) put("open_index", o.name, with_prefix({o.mode, o.selector}, o.file));
}

// ---------------------------------------------------------------------------------------------

void check_seeds() {
  const char* names[] = {"CUST.DAT",  "CUST.IDX",  "CUSTNAME.IDX",
                         "NOTES.DAT", "NOTES.IDX", "NOTESUBJ.IDX"};
  // The position in names is also the prefix byte that tells the target which file is replaced, so
  // the order matters. The literal prefixes 0, 1, 3 and 5 after the loop rely on it too.
  for (std::uint8_t i = 0; i < 6; ++i) {
    const Bytes& file = set_file(names[i]);
    std::string base = names[i];
    // CUST.DAT becomes cust-dat.
    for (char& c : base) c = (c == '.') ? '-' : static_cast<char>(std::tolower(c));
    put("check", base, with_prefix({i}, file));
    put("check", base + "-truncated", with_prefix({i}, cut(file, file.size() * 2 / 3)));
    Bytes flipped = file;
    // Changes one byte 100 before the end, for example byte 924 of 1024. The XOR value is not
    // zero, so the byte is sure to differ; a file under 100 bytes would make the index wrap
    // around.
    flipped[flipped.size() - 100] ^= 0x5A;
    put("check", base + "-byte-flipped", with_prefix({i}, flipped));
  }
  put("check", "cust-dat-left-open",
      with_prefix({0}, with_header(set_file("CUST.DAT"),
                                   [](qv::FileHeader& h) { h.set_update_flag(0xFF); })));
  put("check", "cust-idx-empty",
      with_prefix({1}, ef::build_empty_index_file({256, {10, 0, 1}, {{8, 0, 0}}, 512, 0})));
  put("check", "notes-dat-fixture", with_prefix({3}, fz::fixture_data_files().at("NOTES.DAT")));
  // Offset 64 is the first member's header, so its active count is one too high while the host's
  // count stays right.
  put("check", "notesubj-idx-count",
      with_prefix({5},
                  with_header(
                      set_file("NOTESUBJ.IDX"),
                      [](qv::FileHeader& h) { h.set_active_count(h.active_count() + 1); }, 64)));
}

}  // namespace

// The two data files of the set, sound and with the damage the salvage is for: a mark of no
// known kind inside the data, a length that swallows the marks behind it, a torn tail, and an
// unreadable sector (second byte; 0xFF: none).
void salvage_seeds() {
  const fz::FileSet data = fz::fixture_data_files();
  const Bytes notes = data.at("NOTES.DAT");
  const Bytes cust = data.at("CUST.DAT");
  put("salvage", "cust-dat", with_prefix({0, 0xFF}, cust));
  put("salvage", "cust-dat-unreadable-sector", with_prefix({0, 1}, cust));
  put("salvage", "cust-dat-torn", with_prefix({0, 0xFF}, Bytes(cust.begin(), cust.end() - 30)));
  put("salvage", "notes-dat", with_prefix({1, 0xFF}, notes));
  put("salvage", "notes-dat-unreadable-sector", with_prefix({1, 0}, notes));
  put("salvage", "notes-dat-torn", with_prefix({1, 0xFF}, Bytes(notes.begin(), notes.end() - 7)));
  const ef::AreaWalk walk = ef::variable_areas(notes);
  // Areas 1 and 2 are damaged below, and a fourth area leaves an intact mark behind them to be
  // found again. With fewer areas both seeds are silently left out.
  if (walk.areas.size() > 3) {
    Bytes bad_mark = notes;
    // An area's position is that of its data, so its mark starts kRecordMarkSize bytes earlier.
    const std::uint32_t m = walk.areas[2].position - qv::kRecordMarkSize;
    for (int i = 0; i < 6; ++i) bad_mark[m + static_cast<std::uint32_t>(i)] = 0x11;
    put("salvage", "notes-dat-bad-mark", with_prefix({1, 0xFF}, bad_mark));
    Bytes swallowing = notes;
    const std::uint32_t m1 = walk.areas[1].position - qv::kRecordMarkSize;
    // The bytes from the end of area 1's mark to the end of the file: with 1024 bytes and a mark
    // at 362, 1024 - 362 - 6 = 656. Stored as both lengths of the mark, it makes the area reach
    // exactly to the end. The value must fit in 16 bits.
    const std::uint32_t room = static_cast<std::uint32_t>(notes.size()) - m1 - 6;
    qv::store_u16_le(swallowing.data() + m1 + 2, static_cast<std::uint16_t>(room));
    qv::store_u16_le(swallowing.data() + m1 + 4, static_cast<std::uint16_t>(room));
    // Area 2's mark, now inside the claimed length, is overwritten as well, so the first intact
    // mark behind the damage is that of area 3.
    for (int i = 0; i < 6; ++i) swallowing[m + static_cast<std::uint32_t>(i)] = 0x11;
    put("salvage", "notes-dat-swallowing-length", with_prefix({1, 0xFF}, swallowing));
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qvault-fuzz-seeds DIR\n");
    return 2;
  }
  // Has to be set before any seed function runs. Only the last directory of the path is created,
  // so its parent must exist.
  g_root = argv[1];
  ::mkdir(g_root.c_str(), 0755);
  param_file_seeds();
  rebuild_run_seeds();
  open_index_seeds();
  check_seeds();
  salvage_seeds();
  // Reached only if no write was reported as failed, since put ends the program otherwise.
  std::printf("%d seeds written to %s\n", g_written, g_root.c_str());
  return 0;
}
