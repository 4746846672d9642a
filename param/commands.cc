// param/commands.cc: the commands of the advice, quoted for the shell.
#include "param/commands.h"

namespace qv {

namespace {

bool plain_shell_byte(char c) {
  // Explicit ASCII ranges keep the locale out of the test; a byte of a UTF-8 sequence matches none
  // of them, so its word gets quoted.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string("_@%+=:,./-").find(c) != std::string::npos;
}

}  // namespace

std::string shell_word(const std::string& word) {
  // An empty word must become '', or the shell would drop the operand.
  bool plain = !word.empty();
  for (const char c : word) plain = plain && plain_shell_byte(c);
  if (plain) return word;
  std::string quoted(1, '\'');
  for (const char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and reopens them: it's becomes 'it'\''s'.
      quoted.append("'\\''");
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

std::string shell_command(const std::string& program, const std::string& options,
                          const std::vector<std::string>& operands) {
  std::string command = program;
  if (!options.empty()) command.append(" ").append(options);
  bool dashed = false;
  // Tested on the unquoted operand, because the shell strips quotes before the program sees the
  // dash.
  for (const std::string& operand : operands) dashed = dashed || operand.rfind('-', 0) == 0;
  if (dashed) command.append(" --");
  for (const std::string& operand : operands) command.append(" ").append(shell_word(operand));
  return command;
}

std::string last_name(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Commands::rebuild(const std::string& options) const {
  // Compared as text: ./TABLEDEF.DAT is still printed.
  if (parameter_file_ == kDefaultParameterFile) return shell_command("qvault-rebuild", options, {});
  return shell_command("qvault-rebuild", options, {parameter_file_});
}

std::string Commands::rebuild_in_output() const {
  // For shop/TABLEDEF.DAT the last name is the default, so no operand remains.
  return Commands(last_name(parameter_file_)).rebuild();
}

std::string Commands::salvage(const std::string& data_file) const {
  return shell_command("qvault-salvage", "", {parameter_file_, data_file + kSalvagedSuffix});
}

}  // namespace qv
