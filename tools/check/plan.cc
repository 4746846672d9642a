// tools/check/plan.cc: the checker's view of the plan of the parameter file. The plan is the
// rebuild's own (param/parameter_plan.h), read with the same reader in the same order, so both
// programs accept exactly the same files and report the same error code and file number; the
// engine is started with the start-up figures between the start-up line and the rest (the claims
// of file numbers need its file count, and key building its blocks).
#include "tools/check/plan.h"

#include <cstring>

#include "btree/node_pool.h"
#include "files/index_create.h"
#include "files/open_rules.h"
#include "keys/build_key.h"
#include "keys/compare.h"
#include "keys/segment_mode.h"
#include "param/parameter_plan.h"
#include "param/parameter_watch.h"
#include "tools/check/open_failure.h"
#include "tools/check/report.h"

namespace qv::check {

namespace {

const char* describe(int code) {
  switch (code) {
    case PARAMETER_FILE_ERR:
      return "the parameter file cannot be opened";
    case START_LINE_ERR:
      return "the start-up line is incomplete";
    case TOO_MANY_FILES_ERR:
      return "more than 40 file numbers";
    case DATA_LINE_ERR:
      return "a data file line is incomplete or invalid";
    case TOO_MANY_KEYS_ERR:
      return "a data file line announces more than 6 keys";
    case FILE_NUMBER_RANGE_ERR:
      return "a file number lies outside the engine's file numbers";
    case FILE_NUMBER_IN_USE_ERR:
      return "a file number is claimed twice";
    case INDEX_LINE_ERR:
      return "an index line is incomplete or invalid";
    case TOO_MANY_SEGMENTS_ERR:
      return "a key has more than 3 segments";
    case MEMBER_LINE_ERR:
      return "a member line is incomplete";
    case MEMBER_KEY_NUMBER_ERR:
      return "a member line has the wrong key number";
    case SEGMENT_LINE_ERR:
      return "a segment line is incomplete or invalid";
    case SEGMENT_LENGTH_ERR:
      return "the segment lengths do not make up the key length";
    case NO_ENGINE_MEMORY_ERR:
    case BAD_START_VALUES_ERR:
      return "the start-up figures cannot start the engine";
    default:
      return "the parameter file is invalid";
  }
}

bool fail(PlanError& error, const std::string& name, int code, int file,
          const std::string& why = "") {
  error.code = code;
  error.file = file;
  error.message = "parameter file " + name + ": Error Code " + num(code) + "  File " + num(file) +
                  " (" + describe(code) + (why.empty() ? "" : ": " + why) + ")";
  return false;
}

// True when the file begins with the UTF-8 byte-order mark EF BB BF.
bool begins_with_byte_order_mark(Platform& os, const std::string& name) {
  const int id = os.open_text(name.c_str());
  if (id < 0) return false;
  const int a = os.text_getc(id);
  const int b = os.text_getc(id);
  const int c = os.text_getc(id);
  os.close_text(id);
  return a == 0xEF && b == 0xBB && c == 0xBF;
}

// A line the reader refused, with what the watch saw: a field too long for any field, or a
// byte-order mark in front of the start-up line.
bool fail_line(PlanError& error, const std::string& name, int code, int file,
               ParameterWatch& watch) {
  if (watch.long_field_length() > 0) {
    const bool cut = watch.long_field().size() < watch.long_field_length();
    return fail(error, name, code, file,
                "the field \"" + watch.long_field() + (cut ? "..." : "") + "\" has " +
                    num(static_cast<std::int64_t>(watch.long_field_length())) +
                    " characters; names hold at most " + num(kFileNameSize - 1));
  }
  if (code == START_LINE_ERR && begins_with_byte_order_mark(watch.base(), name)) {
    return fail(error, name, code, file,
                "the file begins with a byte-order mark (ef bb bf), which no run reads; save it "
                "as plain text without one");
  }
  return fail(error, name, code, file);
}

// Fields after the last line that the driver asks for: no run reads them.
std::int64_t count_unread_fields(ParameterStream& s, std::string& first) {
  std::int64_t fields = 0;
  bool in_field = false;
  int c =
      s.pushed_back != ParameterStream::kNothingPushedBack ? s.pushed_back : s.os.text_getc(s.id);
  s.pushed_back = ParameterStream::kNothingPushedBack;
  for (; c >= 0; c = s.os.text_getc(s.id)) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    if (!blank && !in_field) ++fields;
    if (!blank && fields == 1 && first.size() < ParameterWatch::kShownBytes) {
      first += static_cast<char>(c);
    }
    in_field = !blank;
  }
  return fields;
}

// A key the engine can create and use: the index creation checks, in their order, then the
// comparison rule and the segment modes that the first key built or compared would stop on.
// `file` is what the rebuild reports when creation refuses it (n for a host, k for a member).
bool usable_key(Engine& e, const std::string& name, const KeyLine& key, int file,
                PlanError& error) {
  FileHeader h;
  const auto node_size = static_cast<std::uint16_t>(pool_node_size(e));
  const auto key_type = static_cast<std::uint8_t>(key.key_type);
  compute_node_geometry(h, node_size, key.key_length, key_type,
                        static_cast<std::uint8_t>(key.duplicate_flag));
  const std::string which = "key " + num(key.key_number) + ": ";
  if (h.branch_max_keys() < 3) return fail(error, name, KMIN_ERR, file);
  if (is_refused_key_length(key.key_length)) return fail(error, name, KEY_LENGTH_ERR, file);
  // The line's type as it stands: a type outside 0-255 is not judged by the byte that creation
  // stores of it.
  if (key.key_type == key_type && is_refused_key_type(key_type)) {
    return fail(error, name, KEY_TYPE_ERR, file);
  }
  if (compare_rule(key_type) == CompareRule::kNone) {
    error.code = kFatalUnknownKeyType;
    error.file = key.key_number;
    error.message = "parameter file " + name + ": " + which + "key type " + num(key.key_type) +
                    " has no comparison rule (qvault-rebuild stops on it with fatal error 210)";
    return false;
  }
  for (const KeySegment& seg : key.definition.segments) {
    if (seg.segment_position < 0) break;
    const int mode = seg.segment_mode & kSegmentModeMask;
    if (segment_source(seg.segment_mode) == SegmentSource::kUndefined) {
      error.code = kFatalUndefinedSegmentMode;
      error.file = key.key_number;
      error.message = "parameter file " + name + ": " + which + "segment mode " + num(mode) +
                      " is not defined (qvault-rebuild stops on it with fatal error 226)";
      return false;
    }
  }
  return true;
}

}  // namespace

bool read_plan(Engine& e, const std::string& name, Plan& plan, PlanError& error) {
  // The rebuild's name field holds 31 characters; a longer name is refused as unopenable.
  if (name.size() >= static_cast<std::size_t>(kFileNameSize)) {
    return fail(error, name, PARAMETER_FILE_ERR, 0,
                "the name has " + num(static_cast<std::int64_t>(name.size())) +
                    " characters; names hold at most " + num(kFileNameSize - 1));
  }
  const int id = e.os.open_text(name.c_str());
  if (id < 0) {
    const OpenCause cause = diagnose_open_failure(name);
    return fail(error, name, PARAMETER_FILE_ERR, 0,
                cause.kind == OpenFailure::kOther ? "" : cause.text);
  }
  ParameterWatch watch(e.os);
  ParameterStream s{watch, id};
  struct Closer {
    ParameterStream& s;
    ~Closer() { s.os.close_text(s.id); }
  } closer{s};
  ParameterTables r;
  ParameterPlan lines;
  ParameterPlanReader reader(e, r, s, lines);
  if (reader.read_start_line() != kOk) {
    return fail_line(error, name, lines.failure.code, 0, watch);
  }
  // The start-up values are refused as the rebuild refuses them, the node pool's included; the
  // checker itself holds no nodes in the pool, so it is given back at once.
  if (const Status rc = start_engine(e, lines.file_numbers(), lines.start.node_sectors);
      rc != kOk) {
    return fail(error, name, rc, 0);
  }
  {
    NodePool probe(e);
    if (const Status rc = start_node_pool(probe, lines.start.buffer_count); rc != kOk) {
      return fail(error, name, rc, 0);
    }
    stop_node_pool(probe);
  }
  plan.buffer_count = lines.start.buffer_count;
  plan.key_file_count = lines.start.key_file_count;
  plan.node_sectors = lines.start.node_sectors;
  reader.read_remaining_lines();
  if (lines.failed()) {
    return fail_line(error, name, lines.failure.code, lines.failure.file, watch);
  }
  for (const DataFileGroup& read : lines.groups) {
    DataGroup& group = plan.groups.emplace_back();
    const DataFileLine& dl = read.data;
    group.data.number = dl.data_file_number;
    group.data.name = dl.data_file_name;
    group.data.record_length = static_cast<std::uint16_t>(dl.record_length);
    group.data.extension_size = static_cast<std::uint16_t>(dl.extension_size);
    group.data.file_mode = static_cast<std::uint16_t>(dl.file_mode);
    group.data.key_count = dl.key_count;
    for (const IndexJob& job : read.indexes.jobs) {
      const qv::IndexLine& il = job.index;
      IndexPlan& index = group.indexes.emplace_back();
      index.name = il.index_file_name;
      index.member_count = il.member_count;
      index.extension_size = static_cast<std::uint16_t>(il.extension_size);
      index.file_mode = static_cast<std::uint16_t>(il.file_mode);
      index.host = KeyLine{il.key_number,     0,
                           il.key_length,     il.key_type,
                           il.duplicate_flag, job.definitions[il.key_number]};
      for (std::int16_t i = 0; i < job.member_lines; i = static_cast<std::int16_t>(i + 1)) {
        const MemberLine& ml = job.members[i];
        const auto k = static_cast<std::int16_t>(i + 1);
        index.members.push_back(KeyLine{ml.key_number, k, ml.key_length, ml.key_type,
                                        ml.duplicate_flag, job.definitions[ml.key_number]});
      }
    }
  }
  plan.unread_fields = count_unread_fields(s, plan.first_unread_field);

  // Definitions the engine cannot create or use stop the rebuild when it re-creates the index;
  // the checker cannot check against them either.
  for (const DataGroup& group : plan.groups) {
    for (const IndexPlan& index : group.indexes) {
      if (index.member_count < 0 || index.member_count > 31) {
        return fail(error, name, MEMBER_ERR, index.host.key_number);
      }
      if (index.host.key_number + index.member_count >= e.file_count) {
        return fail(error, name, FILE_NUMBER_RANGE_ERR, index.host.key_number);
      }
      if (!usable_key(e, name, index.host, index.host.key_number, error)) return false;
      for (const KeyLine& member : index.members) {
        if (!usable_key(e, name, member, member.member, error)) return false;
      }
    }
  }
  return true;
}

}  // namespace qv::check
