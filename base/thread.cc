/*
 * Reports a failed std::thread construction as an Error value. A process-wide counter is consulted
 * first, so a forced failure returns before a thread is created or fn is moved.
 */
#include "base/thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

namespace base {

namespace {
std::atomic<int> fail_next{0};

bool ConsumeInjectedFailure() {
  int n = fail_next.load();
  while (n > 0) {
    // On failure the exchange reloads n, so racing callers each take a separate count and stop at
    // zero.
    if (fail_next.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}
}  // namespace

Result<std::thread> StartThread(const char* name, std::function<void()> fn) {
  const std::string phrase = std::string("start thread ") + name;
  if (ConsumeInjectedFailure()) return Error::Wrap(phrase, Error::Sys(EAGAIN));
  try {
    std::thread t(std::move(fn));
    // Linux takes at most 15 characters plus the terminator; a longer name would be refused whole,
    // leaving the thread without it.
    pthread_setname_np(t.native_handle(), std::string(name).substr(0, 15).c_str());
    return t;
  } catch (const std::system_error& e) {
    return Error::Wrap(phrase, Error::Sys(e.code().value() != 0 ? e.code().value() : EAGAIN));
  }
}

void FailNextThreadStarts(int n) { fail_next.store(n); }

}  // namespace base
