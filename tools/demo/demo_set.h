// tools/demo/demo_set.h: the demo set, made from scratch: a few data files with the damage that
// the rebuild repairs, their index files (missing, stale or sound) and the parameter file that
// describes them. Each data file is one scene: its parameter file lines, its files and a line
// saying what is wrong with it. New kinds of damage are new scenes.
#pragma once

#include <string>
#include <vector>

#include "tools/enginefile/engine_files.h"

namespace qv::demo {

inline constexpr const char* kParameterFile = "TABLEDEF.DAT";
inline constexpr const char* kDamagedParameterFile = "DAMAGED.PAR";

struct DemoFile {
  std::string name;
  enginefile::Bytes bytes;
};

struct Scene {
  std::string story;              // one line: what the files of this scene are and lack
  enginefile::DataFileLine line;  // the data file line with its index and member lines
  std::vector<DemoFile> files;    // the data file and whatever index files exist
};

// The scenes in parameter file order; file numbers are unique across them.
std::vector<Scene> demo_scenes();

// Every file of the demo set, the parameter file (kParameterFile) last.
std::vector<DemoFile> demo_set();

// A set the rebuild cannot repair: the notes of the demo set with the mark of note 25 damaged,
// their index file, and their own parameter file (kDamagedParameterFile) last.
std::vector<DemoFile> damaged_set();

}  // namespace qv::demo
