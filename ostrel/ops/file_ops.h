// The agent's file operations: copy a file in by chunks, read a range of a
// file, read the end of a file. Each call stands alone (no state, no open
// files between calls), uses paths unchanged with the agent's own rights, and
// closes everything it opened before it returns. Safe to call from many
// threads at once; calls on the same paths are not ordered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/ops/agent_error.h"

namespace ops {

// One chunk of a file transfer (the fields of a CopyFile request). The views
// must stay valid for the call.
struct CopyFileArgs {
  std::string_view dir;        // created with all missing parents, every call
  std::string_view file_name;  // the destination is dir + "/" + file_name
  int64_t file_size = 0;       // size of the complete file
  int64_t offset = 0;          // position of data; 0 starts the transfer over
  std::string_view data;
};

// Writes data at offset into the temporary file of the destination (its last
// component's extension replaced by "tmp") and renames it onto the destination
// once its size equals file_size. Errors start with "oam error ". A symbolic
// link at the temporary name is not followed (the call fails at "open tmp
// file" and the link's target is untouched); neither is a FIFO waited on.
Result<void> copy_file(const CopyFileArgs& args);

// The temporary path of a destination: the last component's extension (from
// its last dot on, a leading dot not counting) replaced by ".tmp".
std::string TemporaryPath(std::string_view destination);

struct ReadFileByOffsetAnswer {
  uint64_t file_size = 0;  // the file's size at the time of the call
  std::string data;        // the bytes read
};

// One positioned read of at most length bytes at offset from a regular file.
// Anything else fails with the not-a-file error without blocking, also when
// the path is swapped for a FIFO between the type check and the open (the
// type is checked again on the opened descriptor).
// At most kMaxAnswerBytes are read in one call (a shorter read is within the
// contract: the client goes on at offset + data.size()).
Result<ReadFileByOffsetAnswer> read_file_by_offset(std::string_view path, uint64_t length,
                                                   uint64_t offset);

// Everything from max(size - length, 0) to the end of the file at reading time
// (files whose size reads 0, as under /proc, come back whole). Fails with a
// kResourceExhausted error when that is more than kMaxAnswerBytes. Never
// blocks on the type of file: a FIFO or terminal answers with the bytes it
// holds now, or, holding none while a writer is attached, with the
// would-block error at "read to end"; a FIFO without a writer answers empty.
Result<std::string> read_last(std::string_view path, uint64_t length);

}  // namespace ops
