// platform/command_line.h: the options of every program of the project (qvault-rebuild,
// qvault-check), read the same way with getopt_long(3): long options with "--", short ones with
// "-", options and operands in any order, "--" ends the options (so that a name beginning with
// '-' stays a name). Nothing is printed here; the caller words its own usage errors.
#pragma once

#include <getopt.h>

#include <string>
#include <vector>

namespace qv {

struct CommandLine {
  std::vector<std::string> operands;  // the arguments that are no options, in order
  std::string error;                  // a usage error ("unknown option '--x'"); empty when none
};

// Reads argv[1 .. argc-1]; on_option(code, argument) is called for each option found, with the
// `val` of its `long_options` entry (or its short letter) and its argument or nullptr. Stops at
// the first usage error.
template <typename OnOption>
CommandLine read_command_line(int argc, const char* const* argv, const char* short_options,
                              const option* long_options, OnOption&& on_option) {
  CommandLine line;
  // getopt_long reorders the vector it is given; it gets a copy, and starts afresh (optind 0),
  // so that a program run many times in one process (the tests) reads each command line anew.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) args.push_back(const_cast<char*>(argv[i]));
  args.push_back(nullptr);
  const std::string shorts = std::string(":") + short_options;  // ':' reports a missing argument
  optind = 0;
  opterr = 0;
  for (;;) {
    const int previous = optind == 0 ? 1 : optind;
    const int code = getopt_long(argc, args.data(), shorts.c_str(), long_options, nullptr);
    if (code == -1) break;
    if (code == '?' || code == ':') {
      const int at = optind > previous ? optind - 1 : previous;
      const std::string given = at < argc && args[static_cast<std::size_t>(at)] != nullptr
                                    ? args[static_cast<std::size_t>(at)]
                                    : std::string("-") + static_cast<char>(optopt);
      line.error = code == '?' ? "unknown option '" + given + "'"
                               : "option '" + given + "' needs an argument";
      return line;
    }
    on_option(code, optarg);
  }
  for (int i = optind; i < argc; ++i) line.operands.emplace_back(args[static_cast<std::size_t>(i)]);
  return line;
}

}  // namespace qv
