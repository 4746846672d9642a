// tools/salvage/output_rule.cc: the claim of the output directory's names and the taking away of
// an earlier salvage's output (see output_rule.h).
#include "tools/salvage/output_rule.h"

#include <algorithm>

namespace qv::salvage {

namespace {

// The names `manifest` stands for: its files, its parameter file's copy and the manifest itself,
// each also as the temporary name it is written under.
std::vector<std::string> claimed_names(const Manifest& manifest) {
  std::vector<std::string> names = manifest.files;
  names.push_back(manifest.parameter_file);
  names.push_back(kManifestName);
  std::vector<std::string> all;
  for (const std::string& name : names) {
    all.push_back(name);
    all.push_back(name + kPartialSuffix);
  }
  return all;
}

bool remove_all(OutputDirectory& out, const std::vector<std::string>& names, std::string& why) {
  for (const std::string& name : names) {
    if (!out.remove(name)) {
      why = "cannot remove the old " + out.path_of(name) + ": " + out.last_error();
      return false;
    }
  }
  if (!out.sync()) {
    why = "cannot sync the output directory " + out.path() + ": " + out.last_error();
    return false;
  }
  return true;
}

}  // namespace

std::string names_unfit(const Manifest& ours) {
  std::vector<std::string> names = claimed_names(ours);
  for (const std::string& name : names) {
    if (!manifest_name_fits(name)) {
      return "the name " + name + " cannot be given to a file of the output directory";
    }
  }
  std::sort(names.begin(), names.end());
  const auto twice = std::adjacent_find(names.begin(), names.end());
  if (twice != names.end()) return "two files of the output would have the name " + *twice;
  return "";
}

Claim claim_output(OutputDirectory& out, const Manifest& ours, bool replace) {
  Claim claim;
  std::vector<std::string> present;
  for (const std::string& name : claimed_names(ours)) {
    if (out.exists(name)) present.push_back(name);
  }
  if (present.empty()) {
    claim.allowed = true;
    return claim;
  }
  std::optional<std::string> text = out.read_small(kManifestName, kLargestManifest);
  std::optional<Manifest> earlier = text ? parse_manifest(*text) : std::nullopt;
  const std::vector<std::string> theirs =
      earlier ? claimed_names(*earlier) : std::vector<std::string>{};
  for (const std::string& name : present) {
    if (std::find(theirs.begin(), theirs.end(), name) == theirs.end()) {
      claim.why = out.path_of(name) +
                  " already exists and is no file of an earlier salvage; move it away or name "
                  "another directory";
      return claim;
    }
  }
  if (!replace) {
    claim.why = out.path_of(present.front()) +
                " is a file of an earlier salvage; give --replace to replace that salvage's "
                "output, or name another directory";
    return claim;
  }
  claim.allowed = true;
  claim.earlier = std::move(earlier);
  return claim;
}

bool take_over(OutputDirectory& out, const std::optional<Manifest>& earlier, const Manifest& ours,
               std::string& why) {
  if (earlier) {
    // The parameter file's copy first: from then on no rebuild can start on what is left.
    if (!remove_all(out, {earlier->parameter_file, earlier->parameter_file + kPartialSuffix},
                    why)) {
      return false;
    }
    // Then the rest; the earlier manifest stays until the new one is put in its place, so that
    // whatever a failure leaves of the earlier output is still claimed.
    const std::vector<std::string> first = {
        earlier->parameter_file, earlier->parameter_file + kPartialSuffix, kManifestName};
    std::vector<std::string> rest;
    for (const std::string& name : claimed_names(*earlier)) {
      if (std::find(first.begin(), first.end(), name) == first.end()) rest.push_back(name);
    }
    if (!remove_all(out, rest, why)) return false;
  }
  const std::string text = manifest_text(ours);
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  OutputFile manifest(out, kManifestName);
  manifest.append(bytes.data(), bytes.size());
  if (!manifest.finish() || !out.sync()) {
    why = "cannot write " + out.path_of(kManifestName) + ": " + out.last_error();
    return false;
  }
  return true;
}

}  // namespace qv::salvage
