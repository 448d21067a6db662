#include "pkg/stackdump/lookup.h"

#include <errno.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/child.h"
#include "base/fd.h"
#include "base/io.h"
#include "pkg/stackdump/stack_text.h"
#include "pkg/stackdump/stacks.h"

namespace stackdump::lookup {
namespace {

// The most text a lookup may answer: 1024 threads of 64 frames, each frame
// with a few inlined calls, stay far below it.
constexpr size_t kTextLimit = 64u << 20;
constexpr int kMaxObjects = 64;

struct Head {
  char magic[8];
  int32_t count;
  int32_t threads_left_out;
  int32_t objects;
};
constexpr char kMagic[8] = {'s', 't', 'a', 'c', 'k', 's', '1', '\0'};

// One loaded object (the program, the vDSO, shared libraries of test
// programs) and where its code lay in the process that took the stacks.
struct Object {
  char name[256];
  uint64_t base;    // dlpi_addr: where its addresses start
  uint64_t lo, hi;  // its loaded segments
};

int AddObject(dl_phdr_info* info, size_t, void* data) {
  auto* objects = static_cast<std::vector<Object>*>(data);
  if (objects->size() == kMaxObjects) return 1;
  Object o{};
  const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  std::strncpy(o.name, name, sizeof o.name - 1);
  o.base = info->dlpi_addr;
  o.lo = UINT64_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    o.lo = std::min<uint64_t>(o.lo, info->dlpi_addr + ph.p_vaddr);
    o.hi = std::max<uint64_t>(o.hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  if (o.lo < o.hi) objects->push_back(o);
  return 0;
}

std::vector<Object> LoadedObjects() {
  std::vector<Object> objects;
  dl_iterate_phdr(AddObject, &objects);
  return objects;
}

// In the child: the objects of the process the stacks come from, and this
// process's own. Set once before the lookup; the child has one thread.
std::vector<Object>* g_theirs = nullptr;
std::vector<Object>* g_ours = nullptr;

// Where the code at their pc lies here: the same object, by name, at this
// process's address for it. A pc in no known object is looked up as it is.
uintptr_t OurPc(uintptr_t pc) {
  for (const Object& t : *g_theirs) {
    if (pc < t.lo || pc >= t.hi) continue;
    for (const Object& o : *g_ours) {
      if (std::strncmp(o.name, t.name, sizeof o.name) == 0) return pc - t.base + o.base;
    }
    break;
  }
  return pc;
}

void WriteToStdout(void*, const char* data, size_t n) { WriteRaw(STDOUT_FILENO, data, n); }

// The child's work: the request on standard input, the text on standard
// output. Exit status 0 only when the whole text was written.
[[noreturn]] void Serve() {
  std::string in;
  char buf[65536];
  for (;;) {
    auto n = base::ReadSome(STDIN_FILENO, buf, sizeof buf);
    if (!n.ok()) _exit(2);
    if (*n == 0) break;
    in.append(buf, *n);
  }
  Head head;
  if (in.size() < sizeof head) _exit(2);
  std::memcpy(&head, in.data(), sizeof head);
  if (std::memcmp(head.magic, kMagic, sizeof kMagic) != 0 || head.count < 0 || head.count > capture::kMaxThreads ||
      head.objects < 0 || head.objects > kMaxObjects ||
      in.size() != sizeof head + head.objects * sizeof(Object) + head.count * sizeof(capture::ThreadSlot)) {
    _exit(2);
  }
  std::vector<Object> theirs(static_cast<size_t>(head.objects));
  std::memcpy(theirs.data(), in.data() + sizeof head, theirs.size() * sizeof(Object));
  std::vector<capture::ThreadSlot> slots(static_cast<size_t>(head.count));
  std::memcpy(slots.data(), in.data() + sizeof head + theirs.size() * sizeof(Object),
              slots.size() * sizeof(capture::ThreadSlot));
  std::vector<Object> ours = LoadedObjects();
  g_theirs = &theirs;
  g_ours = &ours;
  text::InitSymbols();
  {
    text::Out out(WriteToStdout, nullptr);
    text::FormatAll(slots.data(), head.count, head.threads_left_out, true, out, OurPc);
  }
  _exit(0);
}

// Runs before main in every program that links the dump; only a process
// started under kProcessName is affected.
[[maybe_unused]] const bool g_served = [] {
  if (std::strcmp(program_invocation_short_name, kProcessName) == 0) Serve();
  return false;
}();

void AppendToString(void* ctx, const char* data, size_t n) { static_cast<std::string*>(ctx)->append(data, n); }

}  // namespace

Request::Request(const capture::ThreadSlot* slots, int count, int threads_left_out) {
  const std::vector<Object> objects = LoadedObjects();
  Head head{};
  std::memcpy(head.magic, kMagic, sizeof kMagic);
  head.count = count;
  head.threads_left_out = threads_left_out;
  head.objects = static_cast<int32_t>(objects.size());
  bytes_.reserve(sizeof head + objects.size() * sizeof(Object) + count * sizeof(capture::ThreadSlot));
  bytes_.append(reinterpret_cast<const char*>(&head), sizeof head);
  bytes_.append(reinterpret_cast<const char*>(objects.data()), objects.size() * sizeof(Object));
  bytes_.append(reinterpret_cast<const char*>(slots), count * sizeof(capture::ThreadSlot));
}

std::string Request::Format(bool* in_child) const {
  if (in_child != nullptr) *in_child = false;
  // A memory file, not a pipe: the whole request is written before the
  // child starts, so neither side waits for the other.
  base::Fd table(memfd_create("stack-table", MFD_CLOEXEC));
  if (table && base::WriteAll(table.get(), bytes_.data(), bytes_.size()).ok() &&
      lseek(table.get(), 0, SEEK_SET) == 0) {
    base::ChildRun run = base::RunChild("/proc/self/exe", {kProcessName},
                                        {.limit = kTextLimit, .stdin_fd = table.get(), .timeout_ms = kTimeoutMs});
    if (run.start_error == 0 && WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0 &&
        !run.out.overflow) {
      if (in_child != nullptr) *in_child = true;
      return std::move(run.out.bytes);
    }
  }
  Head head;
  std::memcpy(&head, bytes_.data(), sizeof head);
  const char* slots = bytes_.data() + sizeof head + head.objects * sizeof(Object);
  std::vector<capture::ThreadSlot> table_copy(static_cast<size_t>(head.count));
  std::memcpy(table_copy.data(), slots, table_copy.size() * sizeof(capture::ThreadSlot));
  std::string text;
  {
    text::Out out(AppendToString, &text);
    text::FormatAll(table_copy.data(), head.count, head.threads_left_out, true, out);
  }
  return text;
}

}  // namespace stackdump::lookup
