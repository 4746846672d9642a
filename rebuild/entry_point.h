// rebuild/entry_point.h: the program's top: banner, parameter file name, the run, the verdict.
#pragma once

#include "files/run_events.h"
#include "platform/platform.h"

namespace qv {

// The line on standard error of a run ended by SIGINT or SIGTERM (platform/posix_platform.h,
// prepare_run_process). The files are then as a crash leaves them: the marker makes the next run
// repair everything.
inline constexpr const char kInterruptedLine[] =
    "qvault-rebuild: the run was interrupted before its end; run qvault-rebuild again to "
    "complete the repair.\n";

// The exit status of a run whose repair failed (its verdict not ".", or a fatal stop), when the
// caller asks for one; otherwise every run ends with 0.
inline constexpr int kRepairFailedStatus = 1;

// Runs the whole program against a platform; ends it through Platform::exit with status 0, or
// with kRepairFailedStatus when the repair failed and `watch` asks for an exit status. A verdict
// other than "." gets one line on standard error that says why (rebuild/verdict_explanation.h).
// (Returns 0 only if a platform's exit returns, which none does.)
// The index builds run on `workers`' platforms when given (rebuild/index_workers.h). `force`
// starts the run with rebuild_forced set, as a found run marker does: every data file is
// rescanned and every index re-created.
// `watch` is told what the run does (files/run_events.h), and a quiet run prints only its
// verdict and a fatal stop (files/console.h); the files are the same either way.
class IndexWorkerPlatforms;
// `exit_status`: a failed repair ends the program with kRepairFailedStatus instead of 0.
struct RunWatch {
  RunEvents* events = nullptr;
  bool quiet = false;
  bool exit_status = false;
};
int rebuild_main(Platform& os, int argc, char** argv, IndexWorkerPlatforms* workers = nullptr,
                 bool force = false, const RunWatch& watch = {});

}  // namespace qv
