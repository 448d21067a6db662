/*
 * Dumps the stacks of all threads as text, into a string or straight to a descriptor. Both ways
 * capture into one shared table and format it through a text::Out, holding the capture lock until
 * the text is out so that no other dump overwrites the table.
 */
#include "pkg/debug/stacks.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "pkg/debug/capture.h"
#include "pkg/debug/stack_text.h"

namespace debug {

namespace {

void AppendToString(void* ctx, const char* data, size_t n) { static_cast<std::string*>(ctx)->append(data, n); }

void WriteToFd(void* ctx, const char* data, size_t n) { WriteRaw(*static_cast<int*>(ctx), data, n); }

}  // namespace

// Continues after partial writes and interrupted calls; any other failure silently drops the rest.
void WriteRaw(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// Runs again on every AllThreadStacks call.
void InitStacks() {
  capture::InstallHandler();
  text::InitSymbols();
}

std::string AllThreadStacks() {
  InitStacks();  // a thread must never meet the capture signal without its handler
  std::string out_text;
  std::lock_guard<std::timed_mutex> lock(capture::Lock());
  int count = capture::CaptureAll();
  {
    text::Out out(AppendToString, &out_text);
    text::FormatAll(capture::Table(), count, true, out);
  }
  return out_text;
}

bool WriteAllThreadStacks(int fd) {
  // A dump in progress finishes within its own time-out; wait a little longer.
  bool locked = capture::Lock().try_lock_for(std::chrono::seconds(5));
  text::Out out(WriteToFd, &fd);
  if (locked) {
    int count = capture::CaptureAll();
    text::FormatAll(capture::Table(), count, false, out);
    out.Drain();
    capture::Lock().unlock();
  } else {
    // Without the lock the shared table is off limits, so only the calling thread is captured,
    // into a local slot.
    capture::ThreadSlot self;
    text::FormatAll(&capture::CaptureSelf(&self), 1, false, out);
  }
  return locked;
}

}  // namespace debug
