// cli/options.h: the options of qvault-rebuild and the run they make around the engine's.
// Options may stand before or after the parameter file, up to "--", and a second parameter file
// is a usage error (status 2); a run with the parameter file alone, or nothing, is exactly
// the one the program has always made (standard output, files and exit status), apart from
// lines on standard error: progress when standard error is a terminal and standard output is
// not, and why a name of more than 31 characters was refused.
//
//   --help, -h         usage on standard output, status 0
//   --version, -V      the version on standard output, status 0
//   --force            the full repair: every data file rescanned, every index re-created, as a
//                      run does that finds the marker of an interrupted one
//   --backup DIR       copies every file the run may change into DIR, synced, before the run
//                      changes anything; refuses (status 2) if DIR holds a file of the same name
//   --progress         the progress line on standard error, also when it is no terminal
//   --exit-status      a run whose repair fails exits with status 1 (also
//                      QVAULT_REBUILD_EXIT_STATUS=1); without it every run exits with 0
//   --                 ends the options: the next argument is the parameter file's name
// A usage error goes to standard error with status 2, before anything is opened.
#pragma once

#include "platform/platform.h"

namespace qv {

class IndexWorkerPlatforms;

// The whole program on `os` with the command line of main: reads the options, makes the backup,
// puts the progress line and the notes on standard error in front of `os`, and runs
// rebuild_main. Returns the status of a run that ends before the rebuild (help, version, usage
// error, a refused backup); a rebuild ends the program through Platform::exit.
int run_with_options(Platform& os, int argc, char** argv, IndexWorkerPlatforms* workers);

}  // namespace qv
