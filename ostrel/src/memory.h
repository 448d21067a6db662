// The agent's memory settings: how little it keeps resident while idle.
#pragma once

namespace ostrel {

// Sets up the allocator for a small, mostly idle daemon whose calls move
// large buffers (file data and answers of up to 4 MiB): one arena for all
// threads, and buffers of 256 KiB and more taken from and given back to the
// system directly, so memory goes back when calls end instead of staying
// with the allocator. Call before the first thread starts.
void SetUpAllocator();

// Gives back what an idle agent does not need: free memory the allocator
// still holds, and the pages of the program's own code and read-only data
// touched so far (by start-up, or by the calls of a connection that ended);
// those come back from the file when used again. Only non-writable segments
// of the executable are touched, so nothing is lost. Best effort; safe from
// any thread at any time.
void GiveBackIdleMemory();

}  // namespace ostrel
