// files/failure_note.h: what a failed call was doing, beside the code it failed with: the
// operation, the file (by name, and by number when it is an engine file) and the operating
// system's reason. The layer whose call failed writes it (note_failure, files/engine.h); the
// verdict keeps it when its code is the note's (set_rebuild_error), and the line on standard
// error that explains a verdict reads it (rebuild/verdict_explanation.h). It never changes a
// code, a verdict or a byte of standard output.
#pragma once

#include <cstdint>

#include "files/error_codes.h"

namespace qv {

// The step that failed, as the user would name it.
enum class Operation : std::uint8_t {
  kNone,  // no note
  kOpen,
  kCreate,
  kRead,
  kWrite,
  kSeek,
  kExtend,
  kClose,
  kSync,
  kLock,
  kAllocate,
};

// Which file the note is about: an engine file has a number in the file table; the parameter
// file and the run's marker have none.
enum class Subject : std::uint8_t { kEngineFile, kParameterFile, kRunMarker, kMemory };

inline constexpr int kNoteNameSize = 64;  // a name of 31 characters and the marker's suffix

struct FailureNote {
  Status code = kOk;  // the code the failure was reported with; kOk: no note
  Operation operation = Operation::kNone;
  Subject subject = Subject::kEngineFile;
  // The platform's last_error() right after the failed call; 0 when the refusal is the
  // program's own (a header it refuses, a name too long) or a file ended early.
  int os_error = 0;
  std::int16_t file = -1;         // the engine file's number; -1 for the other subjects
  char name[kNoteNameSize] = {};  // terminated; cut short when longer
  // The program's own reason, when it says more than the code's cause (a static text), or
  // nullptr.
  const char* reason = nullptr;
};

}  // namespace qv
