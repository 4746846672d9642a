// files/console.h: formatted console output through the platform. Messages are printed exactly
// as given; nothing is added. "%c" of a zero byte prints a zero byte.
//
// A quiet engine (Engine::quiet, the program's -q) prints only what print_verdict prints: the
// verdict and the fatal stop. Every other line, mark and message is dropped here, in one place.
#pragma once

#include "files/engine.h"

namespace qv {

void print(Engine& e, const char* format, ...) __attribute__((format(printf, 2, 3)));
void print_verdict(Engine& e, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qv
