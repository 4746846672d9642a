// rebuild/link_refusal.h: the line on standard error when a run meets a symbolic link where it
// creates or writes a file of its own (the run marker, a re-created index file). Whoever can
// write the data directory could put a link there to make a run by another user (root, say)
// write some file elsewhere, so these files are created and opened without following a link
// (Platform::create_new, Platform::open_no_follow) and the run stops with the code of a file it
// cannot create or open. Data files are opened through links as always: users keep them behind
// links on purpose.
#pragma once

#include "files/engine.h"

namespace qv {

// When `name` is a symbolic link, writes the line that says so, with the code the run stops with,
// and returns true; otherwise writes nothing and returns false.
bool report_link(Engine& e, const char* name, Status code);

}  // namespace qv
