// tools/salvage/manifest.h: the salvage's list of the files it writes into an output directory,
// qvault-salvage.manifest, by which a later salvage tells an earlier salvage's output (which
// --replace may take away) from files that the salvage did not make (which it never touches).
//
// The manifest is written before any other file of the salvage, so that a salvage that fails
// part-way leaves files that the manifest still claims: an output directory with a manifest is
// a salvage's output, complete when it holds the parameter file's copy (which goes in last). An
// entry names a file of the output directory and its temporary name (NAME.partial, see
// output.h); an entry may name a file that is absent (the salvage failed before it).
//
// Format: text, each line ending in '\n', nothing else in the file:
//   qvault-salvage manifest 1     the first line, exactly
//   parameter NAME                the copy of the parameter file, exactly one such line
//   file NAME                     a data file or a lost-and-found file, any number of lines
// NAME is the rest of the line: not empty, not "." or "..", no '/'. A file that differs in
// anything is no manifest, and is itself a file that the salvage did not make.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv::salvage {

inline constexpr const char* kManifestName = "qvault-salvage.manifest";
// A manifest is a few lines for each data file; anything longer is no manifest.
inline constexpr std::size_t kLargestManifest = 64u << 10;

struct Manifest {
  std::string parameter_file;
  std::vector<std::string> files;
};

// Whether `name` can stand in a manifest (and in the output directory) as it is.
bool manifest_name_fits(const std::string& name);

// REQUIRES: every name fits.
std::string manifest_text(const Manifest& manifest);
// The manifest that `text` holds; nullopt when it is none.
std::optional<Manifest> parse_manifest(const std::string& text);

}  // namespace qv::salvage
