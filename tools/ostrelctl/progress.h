// The copy progress bar of `ostrelctl cp`: bytes sent, percentage, rate and
// time left, redrawn in place on standard error. Shown only on a terminal.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "tools/common/progress.h"

namespace ostrelctl {

// One line of the bar, e.g.
// "  4.0 MiB / 10.0 MiB  40% [=======>            ]  2.0 MiB/s  ETA 0:03".
// `resumed` of the `done` bytes were there before this run (a resumed
// copy) and do not count towards the rate. Before any progress or time has
// passed, rate and ETA read "--".
std::string ProgressLine(uint64_t done, uint64_t total, double seconds, uint64_t resumed = 0);

// "512 B", "1.5 KiB", "10.0 MiB", "2.0 GiB".
std::string HumanBytes(double bytes);

class Progress {
 public:
  // Draws nothing at all unless enabled.
  Progress(std::ostream& out, uint64_t total, bool enabled);
  // Redraws at most every 100 ms.
  void Update(uint64_t done);
  // n more bytes are done without being sent in this run (a resumed copy):
  // they count in the bar, not in the rate. Draws at once.
  void Resume(uint64_t done, uint64_t n);
  // Writes text and a newline on a line of its own, also when disabled; a
  // bar drawn before is wiped and drawn again on the next Update.
  void Line(const std::string& text);
  // Draws the final state and ends the line.
  void Finish(uint64_t done);

 private:
  void Draw(uint64_t done);

  std::ostream& out_;
  const uint64_t total_;
  tools::LiveLine line_;  // the redraw in place, at most every 100 ms
  uint64_t resumed_ = 0;
};

}  // namespace ostrelctl
