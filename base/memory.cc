#include "base/memory.h"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace base {
namespace {

int ReleaseReadOnlySegments(dl_phdr_info* info, size_t, void*) {
  // The first object reported is the executable itself (empty name).
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // Writable segments hold data that exists nowhere else (and the
    // read-only-after-relocation part lies inside them): never released.
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    const uintptr_t start = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
    const uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
    // Private and never written: the pages are read from the file again.
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
  return 1;  // done after the executable
}

}  // namespace

void GiveBackIdleMemory() {
  // Only now, not per call: fresh pages cost a fault each, and a call's
  // buffers are best reused while calls come.
  ::malloc_trim(0);
  ::dl_iterate_phdr(ReleaseReadOnlySegments, nullptr);
}

}  // namespace base
