// files/console.h: formatted console output through the platform. Messages are printed exactly
// as given; nothing is added. "%c" of a zero byte prints a zero byte.
#pragma once

#include "files/engine.h"

namespace qv {

void print(Engine& e, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qv
