// The copy progress bar of `ostrelctl cp`: bytes sent, percentage, rate and
// time left, redrawn in place on standard error. Shown only on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace ostrelctl {

// One line of the bar, e.g.
// "  4.0 MiB / 10.0 MiB  40% [=======>            ]  2.0 MiB/s  ETA 0:03".
// Before any progress or time has passed, rate and ETA read "--".
std::string ProgressLine(uint64_t done, uint64_t total, double seconds);

// "512 B", "1.5 KiB", "10.0 MiB", "2.0 GiB".
std::string HumanBytes(double bytes);

class Progress {
 public:
  // Draws nothing at all unless enabled.
  Progress(std::ostream& out, uint64_t total, bool enabled);
  // Redraws at most every 100 ms.
  void Update(uint64_t done);
  // Draws the final state and ends the line.
  void Finish(uint64_t done);

 private:
  void Draw(uint64_t done);

  std::ostream& out_;
  const uint64_t total_;
  const bool enabled_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
  size_t last_width_ = 0;
};

}  // namespace ostrelctl
