// tools/check/plan.h: the parameter file as the checker uses it: every data file line with its
// index lines, member lines and key definitions, read in full before anything is checked into
// the rebuild's own plan (param/parameter_plan.h), so that both programs accept exactly the same
// files and report the same error code and file number; then taken over into the values the
// checks compare with what the files hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files/engine.h"
#include "keys/key_definition.h"
#include "tools/check/data_file.h"

namespace qv::check {

// One key: the host key of an index line or an additional member.
struct KeyLine {
  std::int16_t key_number = 0;
  std::int16_t member = 0;  // 0 for the host, k for additional member k
  std::int16_t key_length = 0;
  std::int16_t key_type = 0;
  std::int16_t duplicate_flag = 0;
  // The definition as read from this line. key_definitions[key_number] may be overwritten by a
  // later line (member numbers are not claimed), so each check puts this copy back first.
  KeyDefinition definition;
};

struct IndexPlan {
  std::string name;
  KeyLine host;
  std::int16_t member_count = 0;
  std::uint16_t extension_size = 0;
  std::uint16_t file_mode = 0;
  std::vector<KeyLine> members;
};

struct DataGroup {
  DataLine data;
  std::vector<IndexPlan> indexes;
};

struct Plan {
  std::int16_t buffer_count = 0;
  std::int16_t key_file_count = 0;
  std::int16_t node_sectors = 0;
  std::vector<DataGroup> groups;
  // Fields after the last line a run reads (an index line past a data file's number of keys,
  // a data file past the start-up line's count, or left-overs), and the first of them.
  std::int64_t unread_fields = 0;
  std::string first_unread_field;
};

struct PlanError {
  std::string message;
  int code = 0;  // the error code as the rebuild reports it (a fatal number for key definitions)
  int file = 0;
};

// Reads the parameter file `name` and starts the engine with its start-up figures, as the
// rebuild does. Also refuses key definitions the engine cannot use (undefined segment modes,
// key types without a comparison rule, keys that no node can hold), each with the code or fatal
// number with which the rebuild would stop. Returns false with `error` filled.
bool read_plan(Engine& e, const std::string& name, Plan& plan, PlanError& error);

}  // namespace qv::check
