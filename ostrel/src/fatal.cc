#include "ostrel/src/fatal.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ostrel {
namespace {

thread_local const char* thread_name = nullptr;

// The path from the source tree's root on, so the text does not depend on
// where the tree was built.
std::string_view SourcePath(const char* file) {
  std::string_view path(file);
  const size_t at = path.rfind("ostrel/");
  return at == std::string_view::npos ? path : path.substr(at);
}

}  // namespace

void SetThreadName(const char* name, bool is_main) {
  thread_name = name;
  // Renaming the main thread would rename the process as well.
  if (!is_main) pthread_setname_np(pthread_self(), name);
}

void Diagnose(std::string_view message, SourceLocation where) {
  char fallback[16] = "<unnamed>";
  const char* name = thread_name;
  if (name == nullptr) {
    pthread_getname_np(pthread_self(), fallback, sizeof fallback);
    name = fallback;
  }
  const std::string line = "thread '" + std::string(name) + "' failed at " + std::string(SourcePath(where.file_name())) +
                           ":" + std::to_string(where.line()) + ":" + std::to_string(where.column()) + ": " +
                           std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Fatal(std::string_view message, SourceLocation where) {
  Diagnose(message, where);
  std::fflush(stdout);
  // Other threads may still run; leave without running destructors under them.
  std::_Exit(kFailureExitStatus);
}

}  // namespace ostrel
