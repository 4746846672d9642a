// tools/compare/comparison.cc: the report line of a comparison.
#include "tools/compare/comparison.h"

#include <cstdio>

namespace qv::compare {

// Turns one comparison outcome into report text: fixed words for sameness, the offset in decimal
// and hex ahead of the description for a difference, and the bare description for an error.
std::string describe(const Comparison& c) {
  switch (c.verdict) {
    case Verdict::kSame:
      return "the same";
    case Verdict::kDifferent: {
      char offset[64];
      std::snprintf(offset, sizeof offset,
                    "differ at offset %llu (0x%llx): ", static_cast<unsigned long long>(c.offset),
                    static_cast<unsigned long long>(c.offset));
      return offset + c.what;
    }
    case Verdict::kError:
      break;
  }
  return c.what;
}

}  // namespace qv::compare
