// rebuild/run_lock.cc: the run's lock on its parameter file (see run_lock.h).
#include "rebuild/run_lock.h"

#include <string>

namespace qv {

std::string run_in_progress_line(const char* name) {
  return std::string("qvault-rebuild: another run over ") + name +
         " is in progress; nothing was changed. Run qvault-rebuild again when it has ended.\n";
}

Status take_run_lock(Engine& e, const char* parameter_file_name) {
  // Only kBusy stops the run: every other result of lock_run, including one where no lock was
  // obtained, returns kOk here.
  if (e.os.lock_run(parameter_file_name) != Platform::RunLock::kBusy) return kOk;
  // The named string keeps the text alive for error_write, which takes its pointer and length
  // separately.
  const std::string line = run_in_progress_line(parameter_file_name);
  e.os.error_write(line.data(), line.size());
  note_failure(e, RUN_IN_PROGRESS_ERR, Operation::kLock, Subject::kParameterFile,
               parameter_file_name, true);
  return set_rebuild_error(e, RUN_IN_PROGRESS_ERR, 0);
}

}  // namespace qv
