// rebuild/entry_point.cc: the top of the program: banner, notice, the parameter file name, the
// run and the verdict. The engine, the node pool and the rebuild context of the run live here;
// every run ends through Platform::exit, with status 0 unless the caller asked for a status that
// says whether the repair failed. A verdict other than "." is explained by one line on standard
// error, after the run's own output.
#include "rebuild/entry_point.h"

#include <cstring>
#include <memory>
#include <string>

#include "btree/node_pool.h"
#include "files/console.h"
#include "files/engine.h"
#include "rebuild/driver.h"
#include "rebuild/rebuild_context.h"
#include "rebuild/verdict_explanation.h"

namespace qv {
namespace {

constexpr const char* kDefaultParameterFile = "TABLEDEF.DAT";
constexpr const char* kNotice =
    "Copyright (c) q-vault developers. Repairs data files and rebuilds their indexes.";

}  // namespace

int rebuild_main(Platform& os, int argc, char** argv, IndexWorkerPlatforms* workers, bool force,
                 const RunWatch& watch) {
  // The engine notes every change of a file, the index builds' engines included: a run that
  // stops before its first change removes the marker it made (rebuild/driver.cc).
  ChangeLog changes;
  Engine e(os);
  e.changes = &changes;
  e.events = watch.events;
  e.quiet = watch.quiet;
  e.failed_exit_status = watch.exit_status ? kRepairFailedStatus : 0;
  NodePool pool(e);
  RebuildContext r;
  r.record_buffer_size = 0;
  r.record_buffer = nullptr;

  print(e, "\n\nq-vault(TM) REBUILD VERSION 4.3 Release B-Brevlan 5.0\n");
  print(e, "\n%s", kNotice);

  // Only the first argument counts. A name of 32 or more characters does not fit the name field:
  // it is shown as given and the run refuses it with PARAMETER_FILE_ERR (102), as a file that
  // cannot be opened.
  const char* name = kDefaultParameterFile;
  if (argc > 1 && argv[1] != nullptr) {
    name = argv[1];
    print(e, "\n\nParameter File Name>> %s\n", name);
  }
  if (std::strlen(name) < static_cast<std::size_t>(kFileNameSize)) {
    std::strcpy(r.parameter_file_name, name);
  }

  r.rebuild_forced = force ? 1 : 0;
  print(e, "\n\n   ***  Wait While Rebuilding  ***\n\n");
  e.errors.rebuild_error_file = 0;
  e.errors.rebuild_error = 0;

  // The outcome is what rebuild_error and rebuild_error_file hold, not the returned value.
  (void)run_rebuild(pool, r, name, workers);

  // A quiet run prints the verdict alone, without the blank lines that part it from the run's text.
  print_verdict(e, e.quiet ? "End Of Rebuild" : "\n\nEnd Of Rebuild");
  if (e.errors.rebuild_error != 0) {
    print_verdict(e, " - Error Code %d  File %d\n", e.errors.rebuild_error,
                  e.errors.rebuild_error_file);
  } else {
    print_verdict(e, ".\n");
  }
  if (e.events != nullptr) e.events->run_end(e.errors.rebuild_error, e.errors.rebuild_error_file);
  const std::string why = verdict_explanation(e, name);
  if (!why.empty()) os.error_write(why.data(), why.size());
  os.exit(e.errors.rebuild_error != 0 ? e.failed_exit_status : 0);
  return 0;
}

}  // namespace qv
