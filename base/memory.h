// How little an idle daemon keeps resident.
#pragma once

namespace base {

// Gives back what an idle daemon does not need: free memory the allocator
// still holds, and the pages of the program's own code and read-only data
// touched so far (by start-up, or by work that has ended);
// those come back from the file when used again. Only non-writable segments
// of the executable are touched, so nothing is lost (but a debugger's
// breakpoints in them, which live in private copies). Best effort; safe
// from any thread at any time.
void GiveBackIdleMemory();

}  // namespace base
