#include "pkg/stackdump/stacks.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/error.h"
#include "pkg/stackdump/capture.h"
#include "pkg/stackdump/lookup.h"
#include "pkg/stackdump/stack_text.h"

namespace stackdump {

namespace {

void WriteToFd(void* ctx, const char* data, size_t n) { WriteRaw(*static_cast<int*>(ctx), data, n); }

}  // namespace

void WriteRaw(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && base::LastErrno() == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void InitStacks() {
  capture::InstallHandler();
  text::InitSymbols();
}

std::string AllThreadStacks() {
  InitStacks();  // a thread must never meet the capture signal without its handler
  std::unique_lock<std::timed_mutex> lock(capture::Lock());
  int count = capture::CaptureAll();
  const lookup::Request request(capture::Table(), count, capture::ThreadsLeftOut());
  // The lookup may take seconds; a crash report meanwhile takes its own
  // capture.
  lock.unlock();
  return request.Format();
}

bool WriteAllThreadStacks(int fd) {
  // A dump in progress finishes within its own time-out; wait a little longer.
  bool locked = capture::Lock().try_lock_for(std::chrono::seconds(5));
  text::Out out(WriteToFd, &fd);
  if (locked) {
    int count = capture::CaptureAll();
    text::FormatAll(capture::Table(), count, capture::ThreadsLeftOut(), false, out);
    out.Drain();
    capture::Lock().unlock();
  } else {
    capture::ThreadSlot self;
    text::FormatAll(&capture::CaptureSelf(&self), 1, 0, false, out);
  }
  return locked;
}

}  // namespace stackdump
