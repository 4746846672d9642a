// files/console.cc: printf-style formatting into a local buffer, then one console write.
#include "files/console.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace qv {
namespace {

void print_list(Engine& e, const char* format, va_list args) {
  char local[512];
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(local, sizeof local, format, args);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<std::size_t>(n) < sizeof local) {
    e.os.console_write(local, static_cast<std::size_t>(n));
  } else {
    // Longer than the local buffer (a long file name): format again into a block of its size.
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, again);
    e.os.console_write(big.data(), static_cast<std::size_t>(n));
  }
  va_end(again);
}

}  // namespace

void print(Engine& e, const char* format, ...) {
  if (e.quiet) return;
  va_list args;
  va_start(args, format);
  print_list(e, format, args);
  va_end(args);
}

void print_verdict(Engine& e, const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_list(e, format, args);
  va_end(args);
}

}  // namespace qv
