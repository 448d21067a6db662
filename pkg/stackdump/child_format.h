// Text of captured stacks written by a short-lived child process (internal
// to pkg/stackdump).
//
// Looking names, files and lines up loads the program's debug information
// (tens of megabytes, in the symboliser's state, which cannot be freed). A
// child forked after the capture does the lookup on its copy of the table
// and ends, so none of that stays in this process.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/fd.h"
#include "base/result.h"
#include "pkg/stackdump/capture.h"

namespace stackdump::text {

class ChildFormat {
 public:
  // Forks the child, which writes FormatAll's text (names demangled) of the
  // given table into a pipe. The table may be reused as soon as this
  // returns. Fails when no pipe or process could be had.
  static base::Result<ChildFormat> Start(const capture::ThreadSlot* slots, int count, int threads_left_out);

  ChildFormat(ChildFormat&& other) noexcept;
  ChildFormat& operator=(ChildFormat&&) = delete;
  // Kills and reaps a child whose text was not collected.
  ~ChildFormat();

  // Reads the text until the child ends (two minutes at most), then reaps
  // it. A child that did not finish (killed by a signal, failed, or out of
  // time) leaves the text it wrote followed by the line
  // "(stack text incomplete: the symbol lookup <how it ended>)".
  std::string Collect();

 private:
  ChildFormat(pid_t pid, base::Fd read_end) : pid_(pid), read_end_(std::move(read_end)) {}

  pid_t pid_;  // -1 once reaped
  base::Fd read_end_;
};

}  // namespace stackdump::text
