#include "pkg/stackdump/stack_text.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace stackdump::text {

namespace {

backtrace_state* g_bt_state = nullptr;  // set once by InitSymbols

const char* StateName(char state) {
  switch (state) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk sleep";
    case 'T': return "stopped";
    case 't': return "tracing stop";
    case 'Z': return "zombie";
    case 'X': return "dead";
    case 'I': return "idle";
    default: return "unknown";
  }
}

// What the debug information says about one pc: the calls inlined at it,
// innermost first, then the function that contains it.
struct PcLevel {
  char function[192];
  char file[192];
  int line;
};

struct PcInfo {
  PcLevel levels[8];
  int count;
  char symbol[256];
};

// Cuts src to size - 1 bytes and terminates it, so size must be at least 1; a 300-byte name keeps
// 191 bytes in function. A null src becomes the empty string, which the writers below take as not
// known.
void CopyText(char* dst, size_t size, const char* src) {
  size_t n = src == nullptr ? 0 : strlen(src);
  if (n >= size) n = size - 1;
  if (n > 0) memcpy(dst, src, n);
  dst[n] = '\0';
}

// Called once per level; returning 0 asks libbacktrace to go on to the next one. A level without a
// function name is not counted, so a pc with no other level falls back to its symbol in WritePc.
int PcCallback(void* data, uintptr_t, const char* filename, int lineno, const char* function) {
  auto* info = static_cast<PcInfo*>(data);
  if (function == nullptr || info->count == 8) return 0;
  PcLevel& l = info->levels[info->count++];
  CopyText(l.function, sizeof l.function, function);
  CopyText(l.file, sizeof l.file, filename);
  l.line = lineno;
  return 0;
}

void SymCallback(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  auto* info = static_cast<PcInfo*>(data);
  CopyText(info->symbol, sizeof info->symbol, symname);
}

// A failed lookup needs no handling here: PcInfo keeps the empty values WritePc gave it.
void SymError(void*, const char*, int) {}

void WriteName(Out& out, const char* name, bool demangle) {
  if (name[0] == '\0') {
    out << "??";
    return;
  }
  // The prefix test matters because the demangler also accepts bare type codes: a C function
  // called i would come out as int.
  if (demangle && name[0] == '_' && name[1] == 'Z') {
    int status = 0;
    // The demangler allocates its result with malloc, hence the free; a name it rejects is written
    // as it stands.
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status == 0 && plain != nullptr) {
      out << plain;
      free(plain);
      return;
    }
    free(plain);
  }
  out << name;
}

void WriteFrame(Out& out, int index, uintptr_t pc, const char* name, const PcLevel* where, bool demangle) {
  out << "    #";
  out.Num(static_cast<uint64_t>(index));
  // Pads one-digit numbers so that the addresses of #9 and #10 start in the same column.
  out << (index < 10 ? "  " : " ");
  out.Hex(pc) << " in ";
  WriteName(out, name, demangle);
  if (where != nullptr && where->file[0] != '\0') {
    out << " at " << where->file << ":";
    out.Num(static_cast<uint64_t>(where->line));
  }
  out << "\n";
}

// One frame; inlined calls get a line each, under the same number. The
// containing function is named by its symbol (qualified, with arguments)
// where the symbol table has it.
void WritePc(Out& out, int index, uintptr_t pc, PcMap lookup_pc, bool demangle) {
  // Over 3 KB, left uninitialised except for the count and the symbol's first byte; levels are
  // read only below count.
  PcInfo info;
  info.count = 0;
  info.symbol[0] = '\0';
  if (g_bt_state != nullptr) {
    const uintptr_t at = lookup_pc != nullptr ? lookup_pc(pc) : pc;
    backtrace_pcinfo(g_bt_state, at, PcCallback, SymError, &info);
    backtrace_syminfo(g_bt_state, at, SymCallback, SymError, &info);
  }
  if (info.count == 0) {
    WriteFrame(out, index, pc, info.symbol, nullptr, demangle);
    return;
  }
  for (int i = 0; i < info.count; ++i) {
    const PcLevel& l = info.levels[i];
    // The symbol table knows only the containing function, so its name goes to the last level
    // alone. With two inlined calls at frame 4, three lines say #4 and the third uses the symbol.
    bool outer = i == info.count - 1;
    WriteFrame(out, index, pc, outer && info.symbol[0] != '\0' ? info.symbol : l.function, &l, demangle);
  }
}

void FormatThread(const capture::ThreadSlot& t, PcMap lookup_pc, bool demangle, Out& out) {
  out << "thread ";
  out.Num(static_cast<uint64_t>(t.tid)) << " \"" << t.name << "\" state ";
  out.Put(t.state);
  out << " (" << StateName(t.state) << "):\n";
  if (!t.answered) {
    out << "    (no stack: the thread did not answer)\n";
    return;
  }
  for (int i = 0; i < t.depth; ++i) WritePc(out, i, t.pcs[i], lookup_pc, demangle);
  if (t.frames_left_out > 0) {
    out << "    ... ";
    out.Num(static_cast<uint64_t>(t.frames_left_out)) << " more frames left out (at most ";
    out.Num(capture::kMaxFrames) << " are shown)\n";
  }
}

}  // namespace

void InitSymbols() {
  static std::once_flag once;
  // The state cannot be freed, so repeated calls must not create another. The 1 asks libbacktrace
  // for a state that several threads may use.
  std::call_once(once, [] { g_bt_state = backtrace_create_state(nullptr, 1, SymError, nullptr); });
}

// The tail of the text may still sit in out's buffer on return; it reaches the callback when out
// is drained or destroyed.
void FormatAll(const capture::ThreadSlot* slots, int count, int threads_left_out, bool demangle, Out& out,
               PcMap lookup_pc) {
  for (int i = 0; i < count; ++i) {
    if (i > 0) out << "\n";
    FormatThread(slots[i], lookup_pc, demangle, out);
  }
  if (threads_left_out > 0) {
    out << "\n... ";
    out.Num(static_cast<uint64_t>(threads_left_out)) << " more threads left out (at most ";
    out.Num(capture::kMaxThreads) << " are shown)\n";
  }
}

}  // namespace stackdump::text
