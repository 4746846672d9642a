// rebuild/verdict_explanation.cc: the words of the line that explains a verdict. Each code has
// the step that gives it, the file it is about, its cause (the reason when no call of the
// operating system failed) and its class's advice; a failure note (files/failure_note.h) of the
// same code gives the file's name, the step and the reason it really had.
#include "rebuild/verdict_explanation.h"

#include <cstring>

#include "param/commands.h"

namespace qv {
namespace {

// Each advice text is a whole sentence with its own full stop, because verdict_explanation adds
// nothing after it but the newline. The rows of kCodes share these pointers, so a change of
// wording here reaches each code that uses the text.
constexpr const char* kAdviceGiveName =
    "Give the parameter file's name, or run in the directory that "
    "holds it.";
constexpr const char* kAdviceFixLine = "Correct that line of the parameter file and run again.";
constexpr const char* kAdviceWait =
    "Wait until the other run has ended, then run qvault-rebuild again.";
// The buffer count and the node sectors both stand on the parameter file's start-up line. The
// three allocation codes share this text.
constexpr const char* kAdviceMemory =
    "Free memory, or lower the buffer count or node sectors, and run "
    "again.";
// For the two codes that come from a wrong order of engine calls, not from the user's files.
constexpr const char* kAdviceFault =
    "Keep the files and report it: this is a fault of the program.";
constexpr const char* kAdviceOpen =
    "Run in the directory that holds the files and give them read and "
    "write permission, or restore a missing data file from a backup.";
constexpr const char* kAdviceCreate =
    "Free space or give write permission to the directory, remove "
    "any symbolic link at the name, and run again.";
constexpr const char* kAdviceExists = "Remove it and run again.";
constexpr const char* kAdviceDisk = "Check the disk and free space, and run again.";
// Shared by the two codes for a file that opened once and could not be opened a second time.
constexpr const char* kAdviceReopen =
    "Check that no other program removes or locks the files, and "
    "run again.";
constexpr const char* kAdviceRunAgain =
    "Run qvault-rebuild again, which repairs or re-creates the file.";
constexpr const char* kAdviceRestore =
    "Restore the data file from a backup, or remove a bad index file.";
// Serves the codes for a bad record position or area. A damaged mark, BAD_MARK_ERR, gets the
// salvage advice instead.
constexpr const char* kAdviceForce =
    "Run qvault-rebuild --force, and restore the data file if it still "
    "fails.";
// The salvage's advice names the parameter file and the data file (see salvage_advice).
constexpr const char* kAdviceSalvage =
    "Copy every readable record into a new directory with qvault-salvage PARAMETER-FILE DIRECTORY, "
    "then run qvault-rebuild there.";

// kAdviceSalvage as a command that runs as printed: the salvage of the parameter file into
// NAME.salvaged beside the data file, then the rebuild there (param/commands.h).
std::string salvage_advice(const char* parameter_file_name, const std::string& data_file) {
  const Commands commands(parameter_file_name);
  // The result is built at run time and owned by the caller, which is why verdict_explanation
  // holds the advice as a std::string and not as the table's pointer.
  return "Copy every readable record into a new directory with " + commands.salvage(data_file) +
         ", then run " + commands.rebuild_in_output() + " there.";
}
// Names both limits because two codes share it: TOO_MANY_FILES_ERR, for more than 40 file numbers,
// and FILE_TOO_LARGE_ERR, for growth past 2 GiB.
constexpr const char* kAdviceSplit =
    "Split the data or the set: the engine has 32-bit positions and 40 "
    "file numbers.";
// Offers three remedies because node size, key length, key type and too few keys in a branch node
// all lead here; the cause in the same line tells which one applies.
constexpr const char* kAdviceKey =
    "Raise node sectors or shorten the key, or use another key type, in "
    "the parameter file.";
// Unlike kAdviceFixLine, this goes with codes about an engine file that does not agree with its
// description, so the line to correct is found through the file named.
constexpr const char* kAdviceFixFile =
    "Correct the parameter file's line of that file and run again.";

// One row of kCodes. Operation, subject and cause are defaults that a matching failure note can
// replace; the advice comes from the row even when there is a note. The pointers refer to string
// literals, so a row owns nothing.
struct CodeText {
  Status code;
  Operation operation;
  Subject subject;
  // Written without a full stop, since the caller adds ". " after it, and worded to follow "cannot
  // OPERATION NAME: ".
  const char* cause;
  const char* advice;
  // The parameter file's line codes: the verdict's File names the line, not an engine file.
  bool names_line = false;
};

using enum Operation;
using enum Subject;

// Every code a run can end with (docs/codes.md); a code not here gets the plain line.
constexpr CodeText kCodes[] = {
    {PARAMETER_FILE_ERR, kOpen, kParameterFile, "it cannot be opened", kAdviceGiveName},
    {START_LINE_ERR, kRead, kParameterFile,
     "its start-up line is incomplete or not four numbers (or begins with a byte-order mark)",
     kAdviceFixLine},
    {TOO_MANY_FILES_ERR, kRead, kParameterFile,
     "its data files and key files together need more than 40 file numbers", kAdviceSplit},
    {DATA_LINE_ERR, kRead, kParameterFile,
     "a data file line is incomplete, holds a number out of range or a name too long",
     kAdviceFixLine, true},
    {TOO_MANY_KEYS_ERR, kRead, kParameterFile, "a data file line announces more than 6 keys",
     kAdviceFixLine, true},
    {FILE_NUMBER_RANGE_ERR, kRead, kParameterFile,
     "a file number is negative or not below the start-up line's count of files", kAdviceFixLine,
     true},
    {FILE_NUMBER_IN_USE_ERR, kRead, kParameterFile, "a file number is claimed twice",
     kAdviceFixLine, true},
    {MEMBER_KEY_NUMBER_ERR, kRead, kParameterFile,
     "a member line's key number is not its host's plus its ordinal", kAdviceFixLine, true},
    {TOO_MANY_SEGMENTS_ERR, kRead, kParameterFile, "a key has more than 3 segments", kAdviceFixLine,
     true},
    {SEGMENT_LINE_ERR, kRead, kParameterFile,
     "a segment line is incomplete, or its segment lies outside what the key can use",
     kAdviceFixLine, true},
    {INDEX_LINE_ERR, kRead, kParameterFile,
     "an index line is incomplete, or its name has more than 31 characters", kAdviceFixLine, true},
    {SEGMENT_LENGTH_ERR, kRead, kParameterFile,
     "the segment lengths do not add up to the key length", kAdviceFixLine, true},
    {MEMBER_LINE_ERR, kRead, kParameterFile, "a member line is incomplete", kAdviceFixLine, true},
    {RUN_IN_PROGRESS_ERR, kLock, kParameterFile, "another run over it holds its lock", kAdviceWait},
    {NO_ENGINE_MEMORY_ERR, kAllocate, kMemory, "not enough memory for the engine's blocks",
     kAdviceMemory},
    {NO_RECORD_BUFFER_ERR, kAllocate, kMemory, "not enough memory for the record buffer",
     kAdviceMemory},
    {NO_WORK_AREA_ERR, kAllocate, kMemory, "not enough memory for the work area", kAdviceMemory},
    {BAD_START_VALUES_ERR, kRead, kParameterFile,
     "its start-up line asks for fewer than 3 buffers or node sectors below 1", kAdviceFixLine},
    {ALREADY_STARTED_ERR, kNone, kMemory, "the engine was started twice", kAdviceFault},
    {NOT_STARTED_ERR, kNone, kMemory, "a file was used before the engine started", kAdviceFault},
    {OPEN_FAILED_ERR, kOpen, kEngineFile, "it cannot be opened", kAdviceOpen},
    {CREATE_FAILED_ERR, kCreate, kEngineFile, "it cannot be created", kAdviceCreate},
    {FILE_EXISTS_ERR, kCreate, kEngineFile, "a file of its name exists already", kAdviceExists},
    {SEEK_FAILED_ERR, kSeek, kEngineFile, "the position was refused", kAdviceDisk},
    {READ_FAILED_ERR, kRead, kEngineFile, "the file ends before the bytes its header promises",
     kAdviceDisk},
    {WRITE_FAILED_ERR, kWrite, kEngineFile, "fewer bytes were written than asked", kAdviceDisk},
    {CLOSE_FAILED_ERR, kClose, kEngineFile, "the system refused to close it", kAdviceDisk},
    {REOPEN_FAILED_ERR, kOpen, kEngineFile, "it cannot be opened again", kAdviceReopen},
    {REOPEN_AFTER_EXTEND_ERR, kOpen, kEngineFile, "it cannot be opened again after it grew",
     kAdviceReopen},
    {BAD_FILE_TYPE_ERR, kOpen, kEngineFile,
     "its header's file type is not 0, 1 or 2, so it is no file of this engine", kAdviceRestore},
    {HEADER_STATE_ERR, kOpen, kEngineFile,
     "its header shows an index left open, or a data file with members", kAdviceRunAgain},
    {COMPACTED_FILE_ERR, kOpen, kEngineFile, "its header marks it compacted", kAdviceRunAgain},
    {VERSION_ERR, kOpen, kEngineFile, "its header stamp is not 97", kAdviceRunAgain},
    {NODE_SIZE_ERR, kOpen, kEngineFile,
     "its node size is one the engine cannot use (above the parameter file's node sectors, or "
     "damaged)",
     kAdviceKey},
    {KEY_LENGTH_ERR, kOpen, kEngineFile, "its key is longer than 32 bytes", kAdviceKey},
    {KEY_TYPE_ERR, kOpen, kEngineFile, "its key type is 2 or 3, which the engine cannot compare",
     kAdviceKey},
    {KMIN_ERR, kOpen, kEngineFile, "fewer than 3 keys fit a branch node of the index", kAdviceKey},
    {MEMBER_ERR, kOpen, kEngineFile, "its member count is outside 0 to 31", kAdviceFixFile},
    {FILE_TYPE_ERR, kOpen, kEngineFile, "the step does not suit its file type", kAdviceFixFile},
    {READ_ONLY_ERR, kWrite, kEngineFile, "its file mode is read-only", kAdviceFixFile},
    {FILE_FORMAT_ERR, kOpen, kEngineFile,
     "its variable-length bit differs from the parameter file's file mode", kAdviceFixFile},
    {BLOCK_STATE_ERR, kOpen, kEngineFile, "its file number is in use (a file named twice)",
     kAdviceFixFile},
    {FILE_TOO_LARGE_ERR, kExtend, kEngineFile, "it would grow past 2 GiB", kAdviceSplit},
    {ZERO_POSITION_ERR, kRead, kEngineFile, "a record position is 0", kAdviceForce},
    {RECORD_AT_ZERO_ERR, kRead, kEngineFile, "a record position is 0", kAdviceForce},
    {BEYOND_END_ERR, kRead, kEngineFile, "a record position lies past the file's logical end",
     kAdviceForce},
    {NO_BUFFER_ERR, kRead, kEngineFile, "no record buffer was at hand", kAdviceForce},
    {BAD_MARK_ERR, kRead, kEngineFile,
     "a record mark is damaged, or a record runs past the end of the file", kAdviceSalvage},
    {RECORD_TOO_LONG_ERR, kRead, kEngineFile, "a record is longer than its area", kAdviceForce},
    {EMPTY_RECORD_ERR, kRead, kEngineFile, "a record is empty", kAdviceForce},
    {NOT_A_RECORD_ERR, kRead, kEngineFile, "an area read as a record holds none", kAdviceForce},
    {MARK_AT_ZERO_ERR, kRead, kEngineFile, "a record mark is asked for at position 0",
     kAdviceForce},
};

// Searches from the top, so the first row would win if a code stood there twice. The pointer leads
// into the static table and stays valid; nullptr means the code has no row.
const CodeText* text_of(Status code) {
  for (const CodeText& t : kCodes) {
    if (t.code == code) return &t;
  }
  return nullptr;
}

// The verb must fit between "cannot " and the file's name, hence "seek in" with its preposition.
// kSync stands in no row of kCodes and can only come from a note.
const char* verb_of(Operation operation) {
  switch (operation) {
    case kOpen:
      return "open";
    case kCreate:
      return "create";
    case kRead:
      return "read";
    case kWrite:
      return "write";
    case kSeek:
      return "seek in";
    case kExtend:
      return "extend";
    case kClose:
      return "close";
    case kSync:
      return "sync";
    case kLock:
      return "lock";
    case kAllocate:
      return "allocate";
    case kNone:
      break;
  }
  // Reached for kNone. The rows with kNone both have the subject kMemory, which returns before the
  // verb is asked for; a new kNone row about a file would read "cannot go on with NAME".
  return "go on with";
}

// The file of a verdict without a note: the name the file table holds for file F, if any.
std::string table_name(const Engine& e, std::int16_t file) {
  // The null test must come first, as a verdict can arise before the file table exists. Valid
  // numbers run from 0 to file_count - 1; the empty string tells the caller to print the number
  // alone.
  if (e.file_blocks == nullptr || file < 0 || file >= e.file_count) return "";
  const char* name = e.file_blocks[file].file_name;
  // The length is bounded by the field, so a name that fills it without a terminating zero is not
  // read past its end. This needs file_name to be an array: sizeof of a pointer would give the
  // pointer's size.
  return std::string(name, strnlen(name, sizeof e.file_blocks[file].file_name));
}

}  // namespace

std::string verdict_explanation(const Engine& e, const char* parameter_file_name) {
  const Status code = e.errors.rebuild_error;
  const std::int16_t file = e.errors.rebuild_error_file;
  if (code == kOk) return "";
  const std::string program = "qvault-rebuild: ";
  const CodeText* t = text_of(code);
  // Code 123 with file 4 gives "Error Code 123  File 4", with two spaces in the middle.
  const std::string verdict =
      "Error Code " + std::to_string(code) + "  File " + std::to_string(file);
  if (t == nullptr) {
    return program + "the run stopped with " + verdict + ". See man qvault-codes.\n";
  }
  const FailureNote& note = e.failure;
  // A note of another code describes another failure, so nothing of it may enter the line. Each
  // later use of the note's name, number, operation or reason depends on this flag.
  const bool noted = note.code == code && note.operation != kNone;
  // Operation and subject are taken from the same source so that they fit together. The table has
  // CREATE_FAILED_ERR about an engine file, for example, while a note of that code can name the
  // run marker.
  const Operation operation = noted ? note.operation : t->operation;
  const Subject subject = noted ? note.subject : t->subject;

  std::string reason = t->cause;
  // The operating system's error goes before the note's own reason, and that before the table's
  // cause. The text of strerror is copied at once, as a later call may overwrite its buffer.
  if (noted && note.os_error != 0) {
    reason = std::strerror(note.os_error);
  } else if (noted && note.reason != nullptr) {
    reason = note.reason;
  }
  if (t->names_line) reason += " (the line of " + verdict + ")";

  std::string what;
  std::string advice = t->advice;
  switch (subject) {
    case kParameterFile:
      what = std::string(noted ? note.name : parameter_file_name) + " (the parameter file)";
      break;
    case kRunMarker:
      // Uses the note without testing noted: no row of kCodes has the subject kRunMarker, so only
      // a matching note can lead here. A row with that subject would need a name of its own.
      what = std::string(note.name) + " (the run marker)";
      break;
    case kEngineFile: {
      // The note's file number goes before the verdict's, which may differ; a negative one in the
      // note means it has none, and the verdict's number is used.
      const std::int16_t number = noted && note.file >= 0 ? note.file : file;
      const std::string name = noted ? std::string(note.name) : table_name(e, number);
      // File 3 gives "cust.dat (file 3)" when its name is known and "file 3" when it is not.
      what = name.empty() ? "file " + std::to_string(number)
                          : name + " (file " + std::to_string(number) + ")";
      // Compares pointers, not text, so the row must use the constant itself and not a copy of its
      // words. Without a name no command can be built, and the general sentence stays.
      if (t->advice == kAdviceSalvage && !name.empty()) {
        advice = salvage_advice(parameter_file_name, name);
      }
      break;
    }
    case kMemory:
      // The cause says what the memory was for; a program fault has no file to name.
      return program + (operation == kNone ? "stopped: " : "cannot allocate memory: ") + reason +
             ". " + t->advice + "\n";
  }
  // OPEN_FAILED_ERR without a note, for file 3, gives "qvault-rebuild: cannot open cust.dat (file
  // 3): it cannot be opened. " and then kAdviceOpen.
  return program + "cannot " + verb_of(operation) + " " + what + ": " + reason + ". " + advice +
         "\n";
}

}  // namespace qv
