// param/param_file.cc: scanning the parameter file's fields and checking its lines.
// The scan behaves like a formatted "%d" / "%s" scan of a text stream: blanks (space, tab, line
// breaks, vertical tab, form feed) are skipped before each field, a number is an optional sign
// and decimal digits, the byte that ends a field is read again by the next one, and the scan of
// a line stops at the first field that cannot be converted. Fields converted before that stay
// stored, as the driver's variables and the key definition tables then hold them.
#include "param/param_file.h"

#include <cstring>

#include "keys/segment_mode.h"

namespace qv {
namespace {

constexpr std::int32_t kLowestNumber = -32768;
constexpr std::int32_t kHighestNumber = 65535;
constexpr std::size_t kLongestName = kFileNameSize - 1;

bool is_blank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int next_byte(ParameterStream& s) {
  if (s.pushed_back != ParameterStream::kNothingPushedBack) {
    const int c = s.pushed_back;
    s.pushed_back = ParameterStream::kNothingPushedBack;
    return c;
  }
  return s.os.text_getc(s.id);
}

void push_back(ParameterStream& s, int c) {
  if (c >= 0) s.pushed_back = c;
}

int skip_blanks(ParameterStream& s) {
  int c = next_byte(s);
  while (is_blank(c)) c = next_byte(s);
  return c;
}

// One "%d" field. Values outside -32768 to 65535 are not converted: held in 16 bits they would
// wrap silently (a file number of 65537 would become 1). 32768 to 65535 keep their bit pattern,
// so that record and extension sizes, which are compared unsigned, reach 65535.
bool scan_number(ParameterStream& s, std::uint16_t& bits) {
  int c = skip_blanks(s);
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = next_byte(s);
  }
  if (c < '0' || c > '9') {
    push_back(s, c);
    return false;
  }
  std::int32_t value = 0;
  bool out_of_range = false;
  while (c >= '0' && c <= '9') {
    if (!out_of_range) {
      value = value * 10 + (c - '0');
      out_of_range = value > kHighestNumber + 1;  // stops growth long before 32 bits overflow
    }
    c = next_byte(s);
  }
  push_back(s, c);
  if (negative) value = -value;
  if (out_of_range || value < kLowestNumber || value > kHighestNumber) return false;
  bits = static_cast<std::uint16_t>(value);
  return true;
}

// One "%s" field into a 32-byte name field. The whole run of non-blank bytes is read, however
// long: a name of 32 or more bytes does not fit the field with its terminator and is not
// converted (the field keeps what it held). Reading with a width limit instead would leave the
// rest of the name to be taken as the next field. A name with a zero byte is not converted
// either: the zero would end it early, and the run would open, remove or create the file named
// by the bytes before it, which the parameter file does not name ("REPORT.TXT" for the field
// "REPORT.TXT\0.IDX").
bool scan_name(ParameterStream& s, char (&field)[kFileNameSize]) {
  int c = skip_blanks(s);
  if (c < 0) return false;
  char name[kFileNameSize];
  std::size_t length = 0;
  bool zero_byte = false;
  while (c >= 0 && !is_blank(c)) {
    if (length < kLongestName) name[length] = static_cast<char>(c);
    zero_byte = zero_byte || c == 0;
    ++length;
    c = next_byte(s);
  }
  push_back(s, c);
  if (length > kLongestName || zero_byte) return false;
  std::memset(field, 0, kFileNameSize);
  std::memcpy(field, name, length);
  return true;
}

// The fields of one line, scanned in order until one cannot be converted.
class LineScan {
 public:
  explicit LineScan(ParameterStream& s) : s_(s) {}

  LineScan& number(std::int16_t& field) {
    std::uint16_t bits = 0;
    if (going_ && scan_number(s_, bits)) {
      field = static_cast<std::int16_t>(bits);
      ++converted_;
    } else {
      going_ = false;
    }
    return *this;
  }
  LineScan& number(std::uint16_t& field) {
    if (going_ && scan_number(s_, field)) {
      ++converted_;
    } else {
      going_ = false;
    }
    return *this;
  }
  LineScan& name(char (&field)[kFileNameSize]) {
    if (going_ && scan_name(s_, field)) {
      ++converted_;
    } else {
      going_ = false;
    }
    return *this;
  }
  int converted() const { return converted_; }

 private:
  ParameterStream& s_;
  int converted_ = 0;
  bool going_ = true;
};

// A header stores the duplicate flag as one byte, and only 1 means duplicates. Holding the
// flag's low 8 bits from the moment it is read makes the length check, index creation, the
// header comparison and the key builder all see the same value (257 is 1 everywhere; 0 to 255
// are unchanged).
std::int16_t low_byte(std::int16_t v) { return static_cast<std::int16_t>(v & 0xFF); }

}  // namespace

LineFailure claim_file_number(Engine& e, ParameterTables& r, std::int16_t number) {
  // file_count is at most 40 once read_start_line has accepted the start-up line; the table
  // bound is checked as well so that the register can never be indexed past its end.
  if (number < 0 || number >= e.file_count || number >= kMaxFileNumbers) {
    return refuse_line(e, FILE_NUMBER_RANGE_ERR, number);
  }
  if (r.file_number_taken[number] != 0) {
    return refuse_line(e, FILE_NUMBER_IN_USE_ERR, number);
  }
  r.file_number_taken[number] = 1;
  return {};
}

LineFailure read_start_line(Engine& e, ParameterTables& r, ParameterStream& s, StartLine& line) {
  LineScan scan(s);
  scan.number(line.buffer_count)
      .number(line.key_file_count)
      .number(line.node_sectors)
      .number(r.data_file_count);
  if (scan.converted() < 4) return refuse_line(e, START_LINE_ERR, 0);
  const auto files = static_cast<std::int16_t>(r.data_file_count + line.key_file_count);
  if (files > kMaxFileNumbers) return refuse_line(e, TOO_MANY_FILES_ERR, 0);
  return {};
}

LineFailure read_data_file_line(Engine& e, ParameterTables& r, ParameterStream& s,
                                DataFileLine& line) {
  LineScan scan(s);
  scan.number(line.data_file_number)
      .name(line.data_file_name)
      .number(line.record_length)
      .number(line.extension_size)
      .number(line.file_mode)
      .number(line.key_count);
  // The file reported is the data file number as held: this line's when its first field was
  // converted, otherwise the previous data file line's (0 before the first one). A name of 32
  // or more bytes stops the scan at the second field, so it reports this line's number.
  if (scan.converted() < 6) return refuse_line(e, DATA_LINE_ERR, line.data_file_number);
  // A fixed-length data file cannot be scanned with records of fewer than 5 bytes: 0 gives no
  // first slot and no advance, 1 to 4 cannot hold the deleted-record link. The engine never
  // creates such files. (A variable-length file's fixed part may be 0.)
  if ((line.file_mode & kModeVariable) == 0 &&
      static_cast<std::uint16_t>(line.record_length) < kMinFixedRecordLength) {
    return refuse_line(e, DATA_LINE_ERR, line.data_file_number);
  }
  if (line.key_count > 6) return refuse_line(e, TOO_MANY_KEYS_ERR, line.data_file_number);
  return claim_file_number(e, r, line.data_file_number);
}

LineFailure read_index_line(Engine& e, ParameterTables& r, ParameterStream& s,
                            const DataFileLine& data, std::int16_t j, IndexLine& line) {
  LineScan scan(s);
  scan.number(line.key_number)
      .name(line.index_file_name)
      .number(line.key_length)
      .number(line.key_type)
      .number(line.duplicate_flag)
      .number(line.member_count)
      .number(line.extension_size)
      .number(line.file_mode)
      .number(line.null_key_flag)
      .number(line.null_key_char)
      .number(line.segment_count);
  if (scan.converted() < 11) return refuse_line(e, INDEX_LINE_ERR, j);
  line.duplicate_flag = low_byte(line.duplicate_flag);
  if (line.segment_count > kMaxSegments) {
    return refuse_line(e, TOO_MANY_SEGMENTS_ERR, line.key_number);
  }
  if (const LineFailure claim = claim_file_number(e, r, line.key_number); claim.failed()) {
    return claim;
  }
  return read_segments(e, r.keys, s, data, line.key_number, line.key_length, line.segment_count,
                       line.duplicate_flag, line.null_key_char, line.null_key_flag);
}

LineFailure read_member_line(Engine& e, ParameterTables& r, ParameterStream& s,
                             const DataFileLine& data, std::int16_t, std::int32_t expected,
                             MemberLine& line) {
  // Every report below names the expected key number. The driver asks for members in order and
  // the first expected number of 40 or more stops the run, so it is at most 40 and fits the
  // 16-bit register.
  const auto reported = static_cast<std::int16_t>(expected);
  LineScan scan(s);
  scan.number(line.key_number)
      .number(line.key_length)
      .number(line.key_type)
      .number(line.duplicate_flag)
      .number(line.null_key_flag)
      .number(line.null_key_char)
      .number(line.segment_count);
  if (scan.converted() < 7) return refuse_line(e, MEMBER_LINE_ERR, reported);
  line.duplicate_flag = low_byte(line.duplicate_flag);
  if (line.key_number != expected) return refuse_line(e, MEMBER_KEY_NUMBER_ERR, reported);
  // A member's key number is not claimed, but its definition must have a place in the key
  // definition table: a key number of 40 or more is refused before anything is stored.
  // (Numbers at or above the engine's file count are refused later, by index creation and
  // open, as for any member.)
  if (expected >= kMaxFileNumbers) return refuse_line(e, FILE_NUMBER_RANGE_ERR, reported);
  if (line.segment_count > kMaxSegments) {
    return refuse_line(e, TOO_MANY_SEGMENTS_ERR, reported);
  }
  return read_segments(e, r.keys, s, data, reported, line.key_length, line.segment_count,
                       line.duplicate_flag, line.null_key_char, line.null_key_flag);
}

LineFailure read_segments(Engine& e, KeyDefinitions& keys, ParameterStream& s,
                          const DataFileLine& data, std::int16_t key_number,
                          std::int16_t key_length, std::int16_t segment_count,
                          std::int16_t duplicate_flag, std::int16_t null_key_char,
                          std::int16_t null_key_flag) {
  KeyDefinition& key = keys.by_number[key_number];
  key.key_data_file = data.data_file_number;
  key.null_key_char = static_cast<std::uint8_t>(null_key_char & 0xFF);
  key.null_key_flag = null_key_flag;

  const bool fixed_length_file = (data.file_mode & kModeVariable) == 0;
  const auto record_length = static_cast<std::uint16_t>(data.record_length);
  // The sum is kept in 32 bits: three lengths of up to 32767 must not wrap back to the key length.
  std::int32_t remainder = key_length;
  bool negative = false;
  const int count = segment_count > 0 ? segment_count : 0;
  for (int i = 0; i < count; ++i) {
    KeySegment& segment = key.segments[i];
    LineScan scan(s);
    scan.number(segment.segment_position)
        .number(segment.segment_length)
        .number(segment.segment_mode);
    if (scan.converted() < 3) return refuse_line(e, SEGMENT_LINE_ERR, key_number);
    // No translation table exists in this system: such a segment would read an absent table.
    if ((segment.segment_mode & kSegmentTranslate) != 0) {
      return refuse_line(e, SEGMENT_LINE_ERR, key_number);
    }
    // A fixed segment must lie inside the record of a fixed-length data file. (A variable-length
    // record's bytes past its end read as spaces, so its segments may reach beyond the fixed part.
    // Undefined modes are left to the key builder, which stops the run on them.)
    if (fixed_length_file && segment_source(segment.segment_mode) == SegmentSource::kBytes &&
        static_cast<std::int32_t>(segment.segment_position) + segment.segment_length >
            static_cast<std::int32_t>(record_length)) {
      return refuse_line(e, SEGMENT_LINE_ERR, key_number);
    }
    negative = negative || segment.segment_position < 0 || segment.segment_length < 0;
    remainder -= segment.segment_length;
  }
  // A negative length or position would let the lengths add up while the segments copy more
  // than the key buffer holds (or a negative key length divide by zero at index creation).
  if (negative) return refuse_line(e, SEGMENT_LENGTH_ERR, key_number);
  if ((duplicate_flag == 1 && remainder != 4) || (duplicate_flag != 1 && remainder != 0)) {
    return refuse_line(e, SEGMENT_LENGTH_ERR, key_number);
  }
  // The list ends after the segments actually read (a negative count read none).
  if (count < kMaxSegments) key.segments[count].segment_position = -1;
  return {};
}

}  // namespace qv
