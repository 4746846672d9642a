// rebuild/index_owner.cc: the owner of a re-created index file (see index_owner.h).
#include "rebuild/index_owner.h"

#include <cstdio>
#include <string>

namespace qv {

// Picks an owner while the old file can still be asked, and carries it in IndexOwner to the later
// call, which applies it to the new handle or reports the failure.
IndexOwner owner_for_index(Engine& e, const char* index_file_name, const char* data_file_name) {
  IndexOwner found;
  // A link, or an old file whose owner cannot be read, falls through to the data file.
  if (!e.os.is_symbolic_link(index_file_name) && e.os.owner_of(index_file_name, found.owner)) {
    found.known = true;
    return found;
  }
  // The data file is looked at through a link, as the run opens it.
  found.known = e.os.owner_of(data_file_name, found.owner);
  // Set even when this lookup fails: known is then false and no owner is applied.
  found.from_data_file = true;
  return found;
}

void give_index_owner(Engine& e, int handle, const IndexOwner& owner, const char* index_file_name,
                      const char* data_file_name) {
  // Comes before the attempt, so it is called even when set_owner then fails.
  if (owner.known) note_change(e);
  if (owner.known && e.os.set_owner(handle, owner.owner)) return;
  std::string line = std::string("qvault-rebuild: the re-created index file ") + index_file_name;
  if (owner.known) {
    char figures[96];
    // Permissions print in octal with at least four digits: 420 appears as 0644.
    std::snprintf(
        figures, sizeof figures, " could not be given the owner %lu, group %lu and mode %04lo",
        static_cast<unsigned long>(owner.owner.user), static_cast<unsigned long>(owner.owner.group),
        static_cast<unsigned long>(owner.owner.permissions));
    line += figures;
    line += owner.from_data_file ? std::string(" of its data file ") + data_file_name
                                 : std::string(" of the file it replaces");
  } else {
    line += std::string(" could not be given an owner: that of its data file ") + data_file_name +
            " cannot be told";
  }
  line += "; it stays readable and writable by this run's user alone\n";
  e.os.error_write(line.data(), line.size());
}

}  // namespace qv
