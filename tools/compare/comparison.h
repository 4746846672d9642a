// tools/compare/comparison.h: the outcome of comparing two engine files, and its one-line report.
// Two files are the same when every byte that a reader of their kind reads is the same in both
// and they have one length; the first byte that is not names where the files part and what that
// byte is in ("node at 512: header field bytes_used").
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qv::compare {

// Also the exit status of qvault-compare.
enum class Verdict : int { kSame = 0, kDifferent = 1, kError = 2 };

struct Comparison {
  Verdict verdict = Verdict::kSame;
  // kDifferent: the file offset of the first byte that differs; for files that agree up to the
  // end of the shorter one, that one's length.
  std::uint64_t offset = 0;
  // kDifferent: what the byte at `offset` is in. kError: what could not be done.
  std::string what;
};

inline Comparison difference_at(std::uint64_t offset, std::string what) {
  return {Verdict::kDifferent, offset, std::move(what)};
}
inline Comparison comparison_error(std::string what) {
  return {Verdict::kError, 0, std::move(what)};
}

// "the same", "differ at offset 542 (0x21e): node at 512: header field bytes_used", or the
// error's text.
std::string describe(const Comparison& c);

// The worse of two verdicts: an error over a difference over sameness.
inline Verdict worse(Verdict a, Verdict b) {
  return static_cast<int>(a) >= static_cast<int>(b) ? a : b;
}

}  // namespace qv::compare
