// rebuild/entry_point.cc: PLACEHOLDER entry point until the driver lands; prints the verdict only.
#include "rebuild/entry_point.h"

#include "files/console.h"

namespace qv {

int rebuild_main(Platform& os, int, char**) {
  Engine e(os);
  print(e, "\n\nEnd Of Rebuild.\n");
  os.exit(0);
  return 0;
}

}  // namespace qv
