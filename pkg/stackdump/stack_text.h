// The text of captured stacks (internal to pkg/stackdump): names, files and
// lines from the program's own debug information (GCC's libbacktrace), with
// a fallback to the symbol table and then "??". Allocates nothing unless
// names are demangled.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pkg/stackdump/capture.h"

namespace stackdump::text {

// Output that allocates nothing: a buffer flushed to a callback.
class Out {
 public:
  using Flush = void (*)(void* ctx, const char* data, size_t n);
  Out(Flush flush, void* ctx) : flush_(flush), ctx_(ctx) {}
  ~Out() { Drain(); }
  Out& operator<<(const char* s) {
    while (*s) Put(*s++);
    return *this;
  }
  Out& Num(uint64_t v) {
    char buf[24];
    capture::Decimal(v, buf);
    return *this << buf;
  }
  Out& Hex(uintptr_t v) {
    *this << "0x";
    for (int shift = 60; shift >= 0; shift -= 4) Put("0123456789abcdef"[(v >> shift) & 0xF]);
    return *this;
  }
  void Put(char c) {
    if (n_ == sizeof buf_) Drain();
    buf_[n_++] = c;
  }
  void Drain() {
    if (n_ > 0) flush_(ctx_, buf_, n_);
    n_ = 0;
  }

 private:
  Flush flush_;
  void* ctx_;
  char buf_[1024];
  size_t n_ = 0;
};

// Prepares the symbol lookup. Call once before threads exist.
void InitSymbols();

// Writes the threads' blocks, separated by blank lines. A thread with
// frames left out ends with "    ... N more frames left out (at most 64 are
// shown)"; threads left out add a last block "... N more threads left out
// (at most 1024 are shown)". Each pc is shown as captured and looked up at
// lookup_pc(pc) when given (where the same code lies in this process, for a
// table captured in another one).
using PcMap = uintptr_t (*)(uintptr_t pc);
void FormatAll(const capture::ThreadSlot* slots, int count, int threads_left_out, bool demangle, Out& out,
               PcMap lookup_pc = nullptr);

}  // namespace stackdump::text
