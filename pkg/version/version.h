// The version report of balsard: "balsard <version> <build time> <commit>".
#pragma once

#include <string>
#include <string_view>

namespace version {

// Fixed by the build (CMake variables BALSA_VERSION, BALSA_GIT_COMMIT and
// BALSA_BUILD_TIME; by default "v1", the source tree's HEAD commit and the
// configure time in UTC, e.g. 2026-12-15T05:14:37Z).
extern const char* const Version;
extern const char* const GitCommit;
extern const char* const BuildTime;

// "<version> <build time> <commit cut to 7 characters>". An empty commit
// leaves nothing after the last blank.
std::string GetVersion(std::string_view version, std::string_view commit, std::string_view build_time);

}  // namespace version
