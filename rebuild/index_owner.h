// rebuild/index_owner.h: who owns an index file that a run re-creates. A run by another user
// than the application's (root, say) must not take the index away from the application: the
// new file takes the owner, group and permission bits of the file it replaces, or, where there
// was none, those of its data file. It is created readable and writable by the run's user alone
// (files/index_create.h), so that no other user reads it half built, and is given its owner on
// its handle before any key is written. A symbolic link at the index file's name is removed,
// not replaced: its target's owner is not taken. Failing to give the owner is a line on standard
// error, never a failure of the run: the index is sound, only its owner is the run's.
#pragma once

#include "files/engine.h"

namespace qv {

struct IndexOwner {
  bool known = false;           // an owner was found
  bool from_data_file = false;  // ... on the data file, there being no file to replace
  FileOwner owner;
};

// The owner the index file `index_file_name` of data file `data_file_name` is to take.
// REQUIRES: the old index file, if any, is still there.
IndexOwner owner_for_index(Engine& e, const char* index_file_name, const char* data_file_name);

// Gives the new index file on `handle` its owner; when that cannot be done (or no owner was
// found), writes one line on standard error that says so.
void give_index_owner(Engine& e, int handle, const IndexOwner& owner, const char* index_file_name,
                      const char* data_file_name);

}  // namespace qv
