// tools/demo/main.cc: qvault-demo-set DIRECTORY writes the demo set into an existing directory and
// says what is wrong with each of its data files.
#include <cstdio>
#include <fstream>
#include <string>

#include "tools/demo/demo_set.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: qvault-demo-set DIRECTORY\n");
    return 2;
  }
  const std::string directory = argv[1];
  for (const qv::demo::DemoFile& f : qv::demo::demo_set()) {
    std::ofstream out(directory + "/" + f.name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(f.bytes.data()),
              static_cast<std::streamsize>(f.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "qvault-demo-set: cannot write %s/%s\n", directory.c_str(),
                   f.name.c_str());
      return 1;
    }
  }
  for (const qv::demo::Scene& s : qv::demo::demo_scenes()) std::printf("  %s\n", s.story.c_str());
  return 0;
}
