// tools/salvage/output_rule.h: the salvage writes over nothing it did not make. Before anything
// is written, every name the salvage would write (each data file, its lost-and-found file, the
// parameter file's copy and the manifest, each also with .partial) must be absent from the
// output directory, or be a name that an earlier salvage's manifest claims (manifest.h) and
// --replace be given. Anything else is refused, with the file named.
//
// Replacing takes the whole earlier output away before the first new file is written: its
// parameter file's copy first, with the directory synced, then every other file its manifest
// lists, synced again; its manifest stays until the new one replaces it. So at no moment, after
// a failure or a crash at any point, does the directory hold a parameter file beside data files
// of another run: either the earlier output is complete, or no parameter file is there until the
// new salvage has put every file of its own in place.
#pragma once

#include <optional>
#include <string>

#include "tools/salvage/manifest.h"
#include "tools/salvage/output.h"

namespace qv::salvage {

// What a salvage may do with the output directory that holds the names of `ours`.
struct Claim {
  bool allowed = false;
  std::string why;                  // when not: which file is in the way, and what to do
  std::optional<Manifest> earlier;  // when allowed: the earlier output to take away, if any
};

// Why the names of `ours` cannot all be written as they are: a name no manifest can hold, or
// two outputs under one name (counting the temporary names and the manifest). Empty when they
// can.
std::string names_unfit(const Manifest& ours);

// Reads the directory and writes nothing. REQUIRES: names_unfit(ours) is empty.
Claim claim_output(OutputDirectory& out, const Manifest& ours, bool replace);

// Takes the earlier output away (see above), then writes the manifest `ours` and syncs the
// directory. False, with `why`, when a removal, the write or a sync fails.
bool take_over(OutputDirectory& out, const std::optional<Manifest>& earlier, const Manifest& ours,
               std::string& why);

}  // namespace qv::salvage
