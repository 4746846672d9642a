// files/version.h: the one version of the three programs (qvault-rebuild, qvault-check,
// qvault-salvage) and of their package, which CMakeLists.txt reads from here. Each program's
// --version line begins with its name and this version.
#pragma once

namespace qv {

inline constexpr const char* kProgramVersion = "4.3";

}  // namespace qv
