// rebuild/link_refusal.cc: the line for a symbolic link met where the run creates a file.
#include "rebuild/link_refusal.h"

#include <string>

namespace qv {

bool report_link(Engine& e, const char* name, Status code) {
  if (!e.os.is_symbolic_link(name)) return false;
  const std::string line = std::string("qvault-rebuild: ") + name +
                           " is a symbolic link; a run creates and writes its own files only in "
                           "place, never through a link, and stopped with Error Code " +
                           std::to_string(code) +
                           ". Remove the link and run qvault-rebuild again.\n";
  e.os.error_write(line.data(), line.size());
  return true;
}

}  // namespace qv
