/*
 * Turns the build's macros into string constants and joins whatever three strings GetVersion is
 * given, not those constants, into one line.
 */
#include "pkg/version/version.h"

namespace version {

const char* const Version = BALSA_VERSION;
const char* const GitCommit = BALSA_GIT_COMMIT;
const char* const BuildTime = BALSA_BUILD_TIME;

std::string GetVersion(std::string_view version, std::string_view commit, std::string_view build_time) {
  std::string out(version);
  out += ' ';
  out.append(build_time);
  out += ' ';
  // substr stops at the end, so a three-character commit stays whole.
  out.append(commit.substr(0, 7));
  return out;
}

}  // namespace version
