// tools/demo/main.cc: qvault-demo-set DIRECTORY writes the demo set into an existing directory and
// says what is wrong with each of its data files; qvault-demo-set --damaged DIRECTORY writes the
// set that only a salvage can help (demo_set.h).
#include <cstdio>
#include <fstream>
#include <string>

#include "tools/demo/demo_set.h"

int main(int argc, char** argv) {
  const bool damaged = argc == 3 && std::string(argv[1]) == "--damaged";
  if (argc != 2 && !damaged) {
    std::fprintf(stderr, "Usage: qvault-demo-set [--damaged] DIRECTORY\n");
    return 2;
  }
  const std::string directory = argv[argc - 1];
  for (const qv::demo::DemoFile& f : damaged ? qv::demo::damaged_set() : qv::demo::demo_set()) {
    std::ofstream out(directory + "/" + f.name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(f.bytes.data()),
              static_cast<std::streamsize>(f.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "qvault-demo-set: cannot write %s/%s\n", directory.c_str(),
                   f.name.c_str());
      return 1;
    }
  }
  if (damaged) {
    std::printf("  NOTES.DAT: the 40 notes, the mark of note 25 overwritten by six bytes of no "
                "known kind; NOTES.IDX is stale.\n");
    return 0;
  }
  for (const qv::demo::Scene& s : qv::demo::demo_scenes()) std::printf("  %s\n", s.story.c_str());
  return 0;
}
