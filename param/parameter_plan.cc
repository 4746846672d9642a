// param/parameter_plan.cc: the walk over the parameter file's lines, in the order a run reads
// them, into the plan.
#include "param/parameter_plan.h"

#include <cstring>
#include <utility>

namespace qv {

void ParameterPlanReader::refused(const LineFailure& failure) {
  plan_.failure = failure;
  reading_ = false;
}

Status ParameterPlanReader::read_start_line() {
  const LineFailure line = qv::read_start_line(e_, tables_, stream_, plan_.start);
  plan_.data_file_count = tables_.data_file_count;
  if (line.failed()) {
    refused(line);
    return line.code;
  }
  reading_ = true;
  return kOk;
}

DataFileGroup* ParameterPlanReader::read_data_file_line() {
  if (!reading_ || next_position_ >= tables_.data_file_count) return nullptr;
  const LineFailure line = qv::read_data_file_line(e_, tables_, stream_, held_);
  DataFileGroup& group = plan_.groups.emplace_back();
  group.position = next_position_;
  next_position_ = static_cast<std::int16_t>(next_position_ + 1);
  group.data = held_;
  if (line.failed()) {
    group.line_failed = true;
    refused(line);
  }
  return &group;
}

void ParameterPlanReader::read_index_lines(DataFileGroup& group) {
  const DataFileLine& data = group.data;
  IndexGroup& indexes = group.indexes;
  // j is an upper bound, not a sum that must match: an index line whose members carry j past
  // the number of keys ends the data file's group. A negative number of keys reads none.
  std::int16_t j = 0;
  while (j < data.key_count) {
    IndexJob job;
    job.position = j;
    if (const LineFailure line = read_index_line(e_, tables_, stream_, data, j, job.index);
        line.failed()) {
      indexes.index_line_failed = true;
      refused(line);
      return;
    }
    const std::int16_t n = job.index.key_number;
    // Member lines are always read and checked, whether or not the member is rebuilt.
    for (std::int32_t k = 1; k <= job.index.member_count; ++k) {
      const std::int32_t expected = n + k;
      // n was claimed, so it is at least 0, and n + k reaches 40, which the member line reader
      // refuses, before the table of member lines is full; the bound is kept all the same, with
      // the code that reader gives for a key number past the table.
      const LineFailure line =
          job.member_lines >= kMaxFileNumbers
              ? refuse_line(e_, FILE_NUMBER_RANGE_ERR, static_cast<std::int16_t>(expected))
              : read_member_line(e_, tables_, stream_, data, static_cast<std::int16_t>(j + k),
                                 expected, job.members[job.member_lines]);
      if (line.failed()) {
        job.member_line_failed = true;
        refused(line);
        break;
      }
      job.member_lines = static_cast<std::int16_t>(job.member_lines + 1);
    }
    std::memcpy(job.definitions, tables_.keys.by_number, sizeof job.definitions);
    const bool failed = job.member_line_failed;
    const std::int16_t member_count = job.index.member_count;
    indexes.jobs.push_back(std::move(job));
    if (failed) return;
    j = static_cast<std::int16_t>(j + member_count + 1);
  }
}

void ParameterPlanReader::read_remaining_lines() {
  while (DataFileGroup* group = read_data_file_line()) {
    if (group->line_failed) return;
    read_index_lines(*group);
  }
}

}  // namespace qv
