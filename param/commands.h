// param/commands.h: the commands that the advice of the checker, the salvage and the rebuild's
// explanation of a verdict print, written
// so that they run as printed in the user's shell: the parameter file as the user named it (left
// out where it is the default TABLEDEF.DAT), every word quoted that a shell would otherwise take
// apart or expand, and "--" in front of operands that begin with '-'.
#pragma once

#include <string>
#include <vector>

namespace qv {

inline constexpr const char* kDefaultParameterFile = "TABLEDEF.DAT";

// The directory into which the advice has a data file salvaged: NAME.salvaged beside it.
inline constexpr const char* kSalvagedSuffix = ".salvaged";

// `word` as one word of a POSIX shell command: as it is when it holds only letters, digits and
// _ @ % + = : , . / - (and is not empty), else in single quotes, each ' written '\''.
std::string shell_word(const std::string& word);

// `program`, then `options` as they are, then the quoted operands, behind "--" when one of them
// begins with '-': "qvault-rebuild --force SHOP.PAR".
std::string shell_command(const std::string& program, const std::string& options,
                          const std::vector<std::string>& operands);

class Commands {
 public:
  explicit Commands(std::string parameter_file = kDefaultParameterFile)
      : parameter_file_(std::move(parameter_file)) {}

  // "qvault-rebuild", with `options` ("--force") and the parameter file unless it is the
  // default.
  std::string rebuild(const std::string& options = "") const;
  // The same in the output directory of a salvage, which holds the parameter file's copy under
  // its last name.
  std::string rebuild_in_output() const;
  // "qvault-salvage PARAMETER-FILE NAME.salvaged": every data file of the parameter file copied
  // into a new directory beside `data_file`, named after it.
  std::string salvage(const std::string& data_file) const;

  const std::string& parameter_file() const { return parameter_file_; }

 private:
  std::string parameter_file_;
};

// The last name of `path` (behind its last '/').
std::string last_name(const std::string& path);

}  // namespace qv
