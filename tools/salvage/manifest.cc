// tools/salvage/manifest.cc: the text of the manifest (see manifest.h) and its strict reading.
#include "tools/salvage/manifest.h"

namespace qv::salvage {

namespace {
constexpr const char* kFirstLine = "qvault-salvage manifest 1";
// The trailing space belongs to the prefix, so a bare "parameter" or "file" with nothing after it
// matches neither kind of line.
constexpr const char* kParameter = "parameter ";
constexpr const char* kFile = "file ";
}  // namespace

// A '/' would let the name reach outside the directory, and a '\n' would end its line early and
// turn the rest into another entry. Only the exact names "." and ".." are refused, so "a..b" fits.
bool manifest_name_fits(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\n") == std::string::npos;
}

std::string manifest_text(const Manifest& manifest) {
  std::string text = std::string(kFirstLine) + "\n" + kParameter + manifest.parameter_file + "\n";
  for (const std::string& name : manifest.files) text += kFile + name + "\n";
  return text;
}

// Any deviation rejects the whole text, because the names returned here decide what claim_output
// and take_over may treat as removable.
std::optional<Manifest> parse_manifest(const std::string& text) {
  Manifest manifest;
  bool first = true;
  bool parameter_seen = false;
  for (std::string::size_type at = 0; at < text.size();) {
    const std::string::size_type end = text.find('\n', at);
    if (end == std::string::npos) return std::nullopt;  // a last line cut short
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (first) {
      if (line != kFirstLine) return std::nullopt;
      first = false;
      continue;
    }
    const bool parameter = line.starts_with(kParameter);
    if (!parameter && !line.starts_with(kFile)) return std::nullopt;
    // What follows the prefix is taken untrimmed: "file a" gives "a", while "file  a" with two
    // spaces gives " a".
    std::string name = line.substr(std::string(parameter ? kParameter : kFile).size());
    if (!manifest_name_fits(name)) return std::nullopt;
    if (parameter) {
      if (parameter_seen) return std::nullopt;
      parameter_seen = true;
      manifest.parameter_file = std::move(name);
    } else {
      manifest.files.push_back(std::move(name));
    }
  }
  // Empty text never enters the loop and is refused here, as is a first line with no parameter
  // line after it.
  if (!parameter_seen) return std::nullopt;
  return manifest;
}

}  // namespace qv::salvage
