// tools/check/index_check.cc: header, tree and records of an index file and its members.
// The headers are judged as the rebuild judges them when it decides to keep an index (the open's
// checks, then node size, key length, key type, duplicate flag and member count against the
// index line), so that the advice can say whether the rebuild re-creates the index by itself or
// must be made to. Entries are compared with records without remembering either side: first by
// a fingerprint of the (key, position) pairs of each side (tools/check/fingerprint.h), one walk
// of the tree and one scan of the data file; when the fingerprints differ, both ways: each
// entry's record is read and its key built (leaf visitor), and each record's key is looked up by
// a descent. With duplicates every key is unique (it ends with the record position), so the two
// directions and the count make the entries exactly the records with a key.
#include "tools/check/index_check.h"

#include <cstring>
#include <string>

#include "files/index_create.h"
#include "files/open_rules.h"
#include "keys/build_key.h"
#include "tools/check/fingerprint.h"
#include "tools/check/open_failure.h"
#include "tools/check/read_only_file.h"
#include "tools/check/tree_findings.h"
#include "tools/check/tree_search.h"
#include "tools/check/tree_walker.h"

namespace qv::check {

namespace {

// How the findings of an index file can be repaired; the strongest applies.
struct IndexRepair {
  bool missing = false;    // the rebuild creates the file
  bool recreates = false;  // the rebuild re-creates it by itself (it refuses or rejects it)
  bool remove = false;     // the rebuild would keep it: it must be removed first
  bool header = false;     // the rebuild corrects the header
  bool figures = false;    // a header figure disagrees with the parameter file, which wins
  bool unopenable = false;  // it exists but cannot be opened or read as a file
  OpenFailure cause = OpenFailure::kOther;
};

std::string index_advice(const IndexRepair& r, const std::string& name, const Commands& commands) {
  const std::string rebuild = commands.rebuild();
  if (r.unopenable) {
    if (r.cause == OpenFailure::kPermission) {
      return "Give the user who runs the programs permission to read it and to replace it in its "
             "directory (qvault-rebuild removes and creates index files)";
    }
    return "Move the directory away or correct the name in the parameter file: qvault-rebuild "
           "cannot replace a directory with an index file";
  }
  if (r.missing) return "Run " + rebuild + ", which creates it";
  const std::string figures =
      r.figures ? "Correct the parameter file if it is wrong; otherwise " : "";
  if (r.recreates) {
    return r.figures ? figures + "the rebuild re-creates the index with these figures (run " +
                           rebuild + ")"
                     : "Run " + rebuild + ", which re-creates it";
  }
  if (r.remove) {
    return r.figures ? figures + "remove " + name + " and run " + rebuild +
                           ", which re-creates it with these figures"
                     : "Remove " + name + " and run " + rebuild + ", which re-creates it";
  }
  return r.figures
             ? figures + "the rebuild rewrites the header with these figures (run " + rebuild + ")"
             : "Run " + rebuild + ", which corrects the header";
}

// The signed 8-bit reading of a header byte, as the rebuild compares key type and duplicate
// flag with the parameter file.
std::int16_t widened(std::uint8_t b) {
  return static_cast<std::int16_t>(static_cast<std::int8_t>(b));
}

class IndexChecker {
 public:
  IndexChecker(Engine& e, const DataLine& data_line, const Commands& commands, DataFile& data,
               const DataVerdict& verdict, const IndexPlan& plan, std::vector<FileReport>& reports)
      : e_(e),
        data_line_(data_line),
        commands_(commands),
        data_(data),
        verdict_(verdict),
        plan_(plan),
        reports_(reports),
        file_(e.os) {}

  void run();

 private:
  FileReport& new_report(const KeyLine& key);
  bool check_host_header(FileReport& report);
  bool check_member_header(const KeyLine& key, const FileHeader& h, FileReport& report);
  void check_key_fields(const KeyLine& key, const FileHeader& h, FileReport& report, bool& agrees,
                        bool& recreate);
  void check_tree(const KeyLine& key, const FileHeader& member, bool key_agrees,
                  FileReport& report);
  void compare_records(const FileHeader& member, TreeSearch& search,
                       std::int64_t entries, FileReport& report);
  bool record_pairs_match(const Fingerprint& entry_pairs);

  Engine& e_;
  KeyRecipe recipe_;  // of the index being checked
  const DataLine& data_line_;
  const Commands& commands_;
  DataFile& data_;
  const DataVerdict& verdict_;
  const IndexPlan& plan_;
  std::vector<FileReport>& reports_;
  ReadOnlyFile file_;
  FileHeader host_;
  IndexRepair repair_;  // of the report being filled
  bool host_key_agrees_ = true;
};

FileReport& IndexChecker::new_report(const KeyLine& key) {
  FileReport& r = reports_.emplace_back();
  r.kind = key.member == 0 ? FileKind::kIndex : FileKind::kMember;
  r.name = plan_.name;
  r.file_number = key.key_number;
  r.member = key.member;
  r.description = key.member == 0 ? "index file" : "index member";
  return r;
}

// Node size, key length, key type and duplicate flag against the line; `agrees` stays true
// when the tree was built for the line's key (its node size plays no part in that).
void IndexChecker::check_key_fields(const KeyLine& key, const FileHeader& h, FileReport& report,
                                    bool& agrees, bool& recreate) {
  const std::int64_t before = report.finding_count;
  const auto engine_node_size = static_cast<std::uint16_t>(pool_node_size(e_));
  if (h.node_size() != engine_node_size) {
    report.add("node-size", "node size is " + num(h.node_size()) +
                                "; the parameter file's node sectors give " +
                                num(engine_node_size));
    recreate = true;
  }
  if (h.key_length() != key.key_length) {
    report.add("key-length", "key length is " + num(h.key_length()) + "; the parameter file says " +
                                 num(key.key_length));
    agrees = false;
    recreate = true;
  }
  if (widened(h.key_type()) != key.key_type) {
    report.add("key-type", "key type is " + num(h.key_type()) + "; the parameter file says " +
                               num(key.key_type));
    agrees = false;
    recreate = true;
  }
  if (widened(h.duplicate_flag()) != key.duplicate_flag) {
    report.add("duplicate-flag", "duplicate flag is " + num(h.duplicate_flag()) +
                                     "; the parameter file says " + num(key.duplicate_flag));
    agrees = false;
    recreate = true;
  }
  if (report.finding_count != before) repair_.figures = true;
}

// The host header as the rebuild's open and keep decision see it. Returns false when the file
// cannot be read as an index file at all.
bool IndexChecker::check_host_header(FileReport& report) {
  const FileHeader& h = host_;
  bool recreate = false;
  if (h.file_type() != kFileTypeIndex) {
    report.add("file-type", "file type is " + num(h.file_type()) + "; an index file has 1");
    repair_.recreates = true;
    return false;
  }
  if (breaks(OpenRule::kVersion, h, open_limits(e_))) {
    report.add("header-stamp", "header stamp is " + num(h.header_version()) + ", not 97");
    recreate = true;
  }
  const std::uint8_t flag = h.update_flag();
  if (flag == kUpdateFlagInProgress) {
    report.add("update-flag-open", "was not closed after a change (update flag 0xff)");
    recreate = true;
  } else if (flag == kUpdateFlagCompacted) {
    report.add("update-flag-compacted", "is marked compacted (update flag 'c')");
    recreate = true;
  } else if (flag != kUpdateFlagClean) {
    report.add("update-flag-damaged", "update flag is damaged (0x" + hex_bytes(&flag, 1) + ")");
    recreate = true;
  }
  if (breaks(OpenRule::kMembers, h, open_limits(e_))) {
    report.add("member-figures", "member count " + num(h.member_count()) + " and member number " +
                                     num(h.member_number()) + " cannot describe an index file");
    repair_.recreates = true;
    return false;
  }
  if (h.member_count() != plan_.member_count) {
    report.add("member-count", "member count is " + num(h.member_count()) +
                                   "; the parameter file says " + num(plan_.member_count));
    recreate = true;
    repair_.figures = true;
  }
  check_key_fields(plan_.host, h, report, host_key_agrees_, recreate);
  if (h.extension_size() != plan_.extension_size) {
    report.add("extension-size", "extension size is " + num(h.extension_size()) +
                                     "; the parameter file says " + num(plan_.extension_size));
    repair_.header = true;
    repair_.figures = true;
  }
  // Nodes are allocated whole behind the header area, at the logical end.
  const std::uint64_t logical = h.logical_end();
  const std::uint64_t area = tree_layout(h, file_.size()).first_node;
  if (h.node_size() > 0 && (logical + 1 < area || (logical + 1 - area) % h.node_size() != 0)) {
    report.add("logical-end-node", "logical end " + num(h.logical_end()) +
                                       " is not the last byte of a node behind the header area (" +
                                       num(static_cast<std::int64_t>(area)) + " bytes)");
    repair_.remove = true;
  }
  if (logical > h.physical_end()) {
    report.add("ends-order", "logical end " + num(h.logical_end()) +
                                 " lies beyond the physical end " + num(h.physical_end()));
    repair_.remove = true;
  }
  if (logical + 1 > file_.size()) {
    report.add("logical-end-beyond-file",
               "logical end " + num(h.logical_end()) + " lies beyond the end of the file (" +
                   num(static_cast<std::int64_t>(file_.size())) + " bytes)");
    repair_.remove = true;
  }
  if (recreate) repair_.recreates = true;
  return true;
}

// A member's header slot: defined for member k, with the member line's key.
bool IndexChecker::check_member_header(const KeyLine& key, const FileHeader& h,
                                       FileReport& report) {
  bool defined = true;
  if (h.header_version() != kHeaderVersionCurrent || h.member_number() != key.member) {
    report.add("member-header", "header slot " + num(key.member) + " holds no defined member " +
                                    "(stamp " + num(h.header_version()) + ", member number " +
                                    num(h.member_number()) + ")");
    repair_.recreates = true;
    defined = false;
  }
  if (is_refused_key_type(h.key_type())) repair_.recreates = true;
  return defined;
}

void IndexChecker::run() {
  FileReport* host_report = &new_report(plan_.host);
  std::string member_reason;
  bool host_usable = false;
  const bool opened = file_.open(plan_.name.c_str());
  const bool header_read = opened && file_.read_at(0, host_.bytes.data(), kFileHeaderSize);
  const OpenCause cause =
      header_read ? OpenCause{} : diagnose_open_failure(plan_.name, opened && file_.read_failed());
  if (!header_read && (!opened || cause.kind == OpenFailure::kDirectory)) {
    host_report->add("missing", cause.text);
    host_report->checked = false;
    // The rebuild creates an index it cannot open, unless a directory or a permission is in
    // the way of removing and creating it.
    const bool in_the_way =
        cause.kind == OpenFailure::kPermission || cause.kind == OpenFailure::kDirectory;
    repair_.missing = !in_the_way;
    repair_.unopenable = in_the_way;
    repair_.cause = cause.kind;
    member_reason = in_the_way ? "the index file cannot be opened" : "the index file is missing";
  } else if (!header_read) {
    host_report->add("header-short", "is shorter than its 64-byte header (" +
                                         num(static_cast<std::int64_t>(file_.size())) + " bytes)");
    repair_.recreates = true;
    member_reason = "the index file has no header";
  } else {
    host_usable = check_host_header(*host_report);
    if (!host_usable) member_reason = "the index file's header cannot be used";
  }
  if (verdict_.rebuild_recreates_indexes) repair_.recreates = true;

  if (host_usable) {
    check_tree(plan_.host, host_, host_key_agrees_, *host_report);
  }
  host_report->advice = index_advice(repair_, plan_.name, commands_);
  host_report->rerun_repairs = !repair_.unopenable && !repair_.figures;
  // A host that the rebuild re-creates takes its members with it.
  const bool host_recreated = repair_.missing || repair_.recreates;

  for (const KeyLine& key : plan_.members) {
    repair_ = IndexRepair{};
    repair_.recreates = host_recreated;
    FileReport& report = new_report(key);
    if (!host_usable) {
      report.not_checked = member_reason;
      report.checked = false;
    } else if (key.member > host_.member_count()) {
      report.not_checked = "the index file records " + num(host_.member_count()) + " members";
      report.checked = false;
    } else {
      FileHeader member;
      const std::uint64_t offset =
          std::uint64_t{kFileHeaderSize} * static_cast<std::uint64_t>(key.member);
      if (!file_.read_at(offset, member.bytes.data(), kFileHeaderSize)) {
        report.add("header-short", "member header " + num(key.member) + " cannot be read");
        repair_.recreates = true;
      } else if (check_member_header(key, member, report)) {
        bool agrees = true;
        bool recreate = false;
        check_key_fields(key, member, report, agrees, recreate);
        // The rebuild keeps a member whose key disagrees with its line: removing the file is the
        // only way to have it rebuilt.
        if (recreate) repair_.remove = true;
        check_tree(key, member, agrees, report);
      }
    }
    report.advice = index_advice(repair_, plan_.name, commands_);
    report.rerun_repairs = !repair_.unopenable && !repair_.figures;
  }
}

void IndexChecker::check_tree(const KeyLine& key, const FileHeader& member, bool key_agrees,
                              FileReport& report) {
  const TreeLayout layout = tree_layout(host_, file_.size());
  const NodeReader read = [&](std::uint32_t position, std::uint8_t* node) {
    return file_.read_at(position, node, layout.node_size);
  };
  const bool compare = key_agrees && data_.records_readable;
  const int kl = member.key_length();
  // How this index's keys are built from the records.
  recipe_ = KeyRecipe{&key.definition, key_rule_of(member), data_.header().record_length(),
                      nullptr};

  // First one pass over each side, fingerprinting the (key, position) pairs of the entries and
  // of the records; only when they differ are the entries compared with their records one by
  // one and the records looked up in the tree, which names every difference.
  Fingerprint entry_pairs;
  const LeafVisitor fingerprint_entry = [&](const std::uint8_t* entry_key, std::uint32_t position) {
    entry_pairs.add(entry_key, static_cast<std::size_t>(kl), position);
  };
  const TreeWalk walk =
      walk_tree(e_, member, layout, read, compare ? fingerprint_entry : LeafVisitor{});
  report.has_tree = true;
  report.tree = tree_shape(walk);
  report.fact("entries", static_cast<std::int64_t>(walk.stats.entries), "entry", "entries");
  add_tree_findings(walk, "tree-", "", report);
  if (!walk.sound()) repair_.remove = true;
  if (!tree_usable(walk)) {
    report.not_checked = "entries not compared with the records: the tree is not sound";
    return;
  }
  if (!compare) {
    report.not_checked = key_agrees
                             ? "entries not compared with the records: the data file's records "
                               "cannot be read"
                             : "entries not compared with the records: the header's key "
                               "disagrees with the parameter file";
    return;
  }
  if (record_pairs_match(entry_pairs)) return;

  // Entry findings come from a second walk of the same tree, in key order.
  FileReport pending;
  std::uint8_t built[kMaxKeyLength];
  const LeafVisitor compare_entry = [&](const std::uint8_t* entry_key, std::uint32_t position) {
    const RecordState state = data_.record_at(position);
    if (state != RecordState::kActive) {
      pending.add("entry-record", "the entry with key " +
                                      hex_bytes(entry_key, static_cast<std::size_t>(kl)) +
                                      " points to position " + num(position) + ", which holds " +
                                      state_text(state, StateWords::kRecord));
      return;
    }
    const std::int16_t length =
        build_key(recipe_, data_.record(), data_.record_size(), built, position);
    if (length == 0) {
      pending.add("entry-null-key",
                  "the entry with key " + hex_bytes(entry_key, static_cast<std::size_t>(kl)) +
                      " points to the record at " + num(position) + ", whose key is null");
    } else if (length != kl || std::memcmp(built, entry_key, static_cast<std::size_t>(kl)) != 0) {
      pending.add("entry-key", "the entry with key " +
                                   hex_bytes(entry_key, static_cast<std::size_t>(kl)) +
                                   " points to the record at " + num(position) + ", whose key is " +
                                   hex_bytes(built, static_cast<std::size_t>(length)));
    }
  };
  const TreeWalk again = walk_tree(e_, member, layout, read, compare_entry);
  report.take(pending);
  if (pending.finding_count > 0) repair_.remove = true;
  // The second walk must see the tree the first one saw: a node it cannot read again leaves
  // entries behind it uncompared, which must not pass for agreement.
  if (!again.complete || again.finding_count != walk.finding_count ||
      again.stats.entries != walk.stats.entries) {
    report.add("read-failed", "a node could not be read again");
    return;
  }
  TreeSearch search(e_, member, layout, read);
  compare_records(member, search, static_cast<std::int64_t>(walk.stats.entries), report);
}

// True when the active records' (key, position) pairs, records with a null key left out, are
// exactly the entries': then every entry points to an active record with its key, every record
// with a key is in the tree under it, and there are as many entries as such records. False when
// they differ or the records cannot all be read; the caller then compares them one by one.
bool IndexChecker::record_pairs_match(const Fingerprint& entry_pairs) {
  Fingerprint record_pairs;
  std::uint8_t built[kMaxKeyLength];
  const bool walked = data_.for_each_active(
      [&](std::uint32_t position, const std::uint8_t* record, std::uint32_t size) {
        const std::int16_t length = build_key(recipe_, record, size, built, position);
        if (length == 0) return true;
        record_pairs.add(built, static_cast<std::size_t>(length), position);
        return record_pairs.count() <= entry_pairs.count();
      });
  return walked && record_pairs == entry_pairs;
}

// Every active record with a key must be found in the tree under its key.
void IndexChecker::compare_records(const FileHeader& member, TreeSearch& search,
                                   std::int64_t entries, FileReport& report) {
  const bool duplicates = member.duplicate_flag() == 1;
  std::uint8_t built[kMaxKeyLength];
  std::int64_t keyed = 0;
  std::int64_t missing = 0;
  bool unreadable = false;
  const bool walked = data_.for_each_active(
      [&](std::uint32_t position, const std::uint8_t* record, std::uint32_t size) {
        const std::int16_t length = build_key(recipe_, record, size, built, position);
        if (length == 0) return true;
        ++keyed;
        std::uint32_t pointer = 0;
        const TreeSearch::Found found = search.find(built, pointer);
        if (found == TreeSearch::Found::kUnreadable) {
          unreadable = true;
          return false;
        }
        if (found == TreeSearch::Found::kNo) {
          ++missing;
          const std::string key_text = hex_bytes(built, static_cast<std::size_t>(length));
          report.add("record-missing", duplicates ? "the record at " + num(position) + " (key " +
                                                        key_text + ") is not in the index"
                                                  : "no entry has the key of the record at " +
                                                        num(position) + " (" + key_text + ")");
        }
        return true;
      });
  if (unreadable || !walked) {
    report.add("read-failed", unreadable ? "a node could not be read again"
                                         : "the data file's records could not all be read");
    return;
  }
  if (missing > 0) repair_.remove = true;
  // With duplicates each record has a key of its own: as many entries as records with a key.
  if (duplicates && missing == 0 && entries != keyed) {
    report.add("entry-count", "the index holds " + num(entries) + " entries for " + num(keyed) +
                                  " records with a key");
    repair_.remove = true;
  }
}

}  // namespace

void check_index_file(Engine& e, const DataLine& data_line, const Commands& commands,
                      DataFile& data, const DataVerdict& verdict, const IndexPlan& index,
                      std::vector<FileReport>& reports) {
  IndexChecker checker(e, data_line, commands, data, verdict, index, reports);
  checker.run();
}

}  // namespace qv::check
