// param/parameter_plan.h: the one reader of the parameter file and the plan of its groups that
// it makes: the start-up line, then for each data file line its index lines with their member
// lines (param/index_group.h), each with its position for error reports and the key definitions
// as they stood after it. The rebuild's driver, the backup, the checker and the salvage all read
// the file through it, so they accept the same files and refuse the same line with the same code
// and file number.
//
// The lines are read in the order a run asks for them (param_file.h reads each kind), up to the
// first line refused; the plan records that line where it was refused, with its code and file,
// and holds nothing after it. The reader goes in steps, so that a run reads a line only once it
// has reached it: the start-up line first (a data file line's claim needs the file count of the
// engine it starts), then each data file line, then, once that data file is examined, its index
// lines. Reading further ahead would change nothing a build does, but the parameter file watch
// (param/parameter_watch.h) tells which field of a line that was read was too long, and a run
// that stopped before such a line, for a reason of its own, must not say so.
#pragma once

#include <cstdint>
#include <vector>

#include "files/engine.h"
#include "param/index_group.h"
#include "param/line_failure.h"
#include "param/param_file.h"

namespace qv {

// One data file line with the index and member lines read after it.
struct DataFileGroup {
  // The line's position among the data file lines, from 0 (NO_RECORD_BUFFER_ERR names it).
  std::int16_t position = 0;
  // The fields as held after the line: a refused line keeps those converted before the refusal
  // and the previous line's others, as the reader holds them from one line to the next.
  DataFileLine data;
  bool line_failed = false;  // the data file line was refused; none of its index lines was read
  IndexGroup indexes;
};

struct ParameterPlan {
  StartLine start;
  std::int16_t data_file_count = 0;  // the start-up line's fourth field
  std::vector<DataFileGroup> groups;
  // The line that was refused; code 0 while none was.
  LineFailure failure;

  bool failed() const { return failure.code != kOk; }
  // The file numbers the engine is started with: data files plus key files, in 16 bits.
  std::int16_t file_numbers() const {
    return static_cast<std::int16_t>(data_file_count + start.key_file_count);
  }
};

// Reads the parameter file on `stream` into `plan`, filling `tables` (the claims register and
// the key definitions) as it goes. A refused line is also left in parameter_error and
// parameter_error_file, at the moment it is read.
class ParameterPlanReader {
 public:
  ParameterPlanReader(Engine& e, ParameterTables& tables, ParameterStream& stream,
                      ParameterPlan& plan)
      : e_(e), tables_(tables), stream_(stream), plan_(plan) {}

  // Reads the start-up line into plan.start and plan.data_file_count. Returns 0, or its code
  // (START_LINE_ERR, TOO_MANY_FILES_ERR; file 0) with plan.failure set.
  [[nodiscard]] Status read_start_line();

  // Reads the next data file line into a new group at the end of the plan and returns it:
  // nullptr once the start-up line's count of data file lines has been read, when the start-up
  // line was not read or refused, or after any refused line. A refused data file line's group
  // has line_failed set, with plan.failure. The group stays where it is until the next call.
  // REQUIRES: the engine is started with plan.file_numbers() (a claim checks its file count).
  DataFileGroup* read_data_file_line();

  // Reads the index lines of `group`, each with its member lines and their segment lines, up to
  // the first refused (then indexes.line_failed(), with plan.failure).
  // REQUIRES: `group` is the last one read_data_file_line gave, not refused, its index lines not
  // yet read.
  void read_index_lines(DataFileGroup& group);

  // Reads every line left, up to the first refused: the data file lines, each followed by its
  // index lines, as a run that examines and builds nothing in between would read them.
  // REQUIRES: as read_data_file_line.
  void read_remaining_lines();

 private:
  void refused(const LineFailure& failure);

  Engine& e_;
  ParameterTables& tables_;
  ParameterStream& stream_;
  ParameterPlan& plan_;
  // The data file line's fields are held from one line to the next: a line refused before its
  // first field reports the number held (param_file.h).
  DataFileLine held_;
  std::int16_t next_position_ = 0;
  bool reading_ = false;  // the start-up line was accepted and no line refused since
};

}  // namespace qv
