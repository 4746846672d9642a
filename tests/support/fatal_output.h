// tests/support/fatal_output.h: running engine code that must end the program through
// fatal_error (or another stop through Platform::exit) on the in-memory platform.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "tools/fixtures/fake_platform.h"

namespace qv::test {

// Runs `body`, which must end the program with exit status 0; returns the console text it left.
// A body that returns is a test failure.
template <typename Body>
std::string fatal_output(FakePlatform& os, Body body) {
  const std::size_t before = os.console.size();
  try {
    body();
  } catch (const ProgramExit& exit) {
    EXPECT_EQ(exit.status, 0);
    return os.console.substr(before);
  }
  ADD_FAILURE() << "the program did not end";
  return os.console.substr(before);
}

}  // namespace qv::test
