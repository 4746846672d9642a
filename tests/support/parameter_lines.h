// tests/support/parameter_lines.h: short builders of parameter file lines (the structs of
// tools/enginefile) for test file sets. Each takes the fields a test names for nearly every line
// in the order the line holds them (number, name, length), then the segments and what hangs below
// the line; every other field keeps its default and is set by name afterwards where a test needs
// it. Also the text of kept files as a run prints it. Header only: the fuzz targets use it too.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/enginefile/engine_files.h"

namespace qv::test {

inline enginefile::MemberLine member_line(std::int32_t key_length,
                                          std::vector<enginefile::SegmentLine> segments,
                                          std::int32_t duplicate_flag = 0) {
  enginefile::MemberLine m;
  m.key_length = key_length;
  m.duplicate_flag = duplicate_flag;
  m.segments = std::move(segments);
  return m;
}

inline enginefile::IndexLine index_line(std::int32_t key_number, std::string name,
                                        std::int32_t key_length,
                                        std::vector<enginefile::SegmentLine> segments,
                                        std::int32_t duplicate_flag = 0,
                                        std::vector<enginefile::MemberLine> members = {}) {
  enginefile::IndexLine x;
  x.key_number = key_number;
  x.name = std::move(name);
  x.key_length = key_length;
  x.duplicate_flag = duplicate_flag;
  x.segments = std::move(segments);
  x.members = std::move(members);
  return x;
}

inline enginefile::DataFileLine data_file_line(std::int32_t number, std::string name,
                                               std::int32_t record_length,
                                               std::vector<enginefile::IndexLine> indexes = {}) {
  enginefile::DataFileLine d;
  d.number = number;
  d.name = std::move(name);
  d.record_length = record_length;
  d.indexes = std::move(indexes);
  return d;
}

inline enginefile::ParameterFile parameter_file(std::int32_t buffer_count,
                                                std::int32_t node_sectors,
                                                std::vector<enginefile::DataFileLine> data_files) {
  enginefile::ParameterFile p;
  p.start.buffer_count = buffer_count;
  p.start.node_sectors = node_sectors;
  p.data_files = std::move(data_files);
  return p;
}

// The parameter file's text as the bytes of a file.
inline enginefile::Bytes parameter_bytes(const enginefile::ParameterFile& p) {
  const std::string text = enginefile::parameter_text(p);
  return enginefile::Bytes(text.begin(), text.end());
}

// What a run prints for a data file and for an index file that need nothing.
inline std::string kept_data_file(const std::string& name) {
  return "\n\nExamining data file " + name + ".\n\nNo data file rebuild necessary.";
}
inline std::string kept_index_file(const std::string& name) {
  return "\n\nExamining index file " + name + ".\nNo index file rebuild necessary.";
}

}  // namespace qv::test
