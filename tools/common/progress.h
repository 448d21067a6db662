// A progress line redrawn in place on a terminal, for the host tools' long
// operations. The caller renders the text; LiveLine keeps the rate limit,
// the in-place redraw, and the way other output on the same terminal gets
// past it. ProgressCells and EtaText are the pieces every such line shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace tools {

// width cells, the first done/total of them "=" with a ">" at the head:
// "=======>            " (no brackets). total 0 counts as complete.
std::string ProgressCells(uint64_t done, uint64_t total, int width);

// The time left at the rate so far, "m:ss" (or "h:mm:ss"); "--" before any
// progress or time.
std::string EtaText(uint64_t done, uint64_t total, double seconds);

class LiveLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Writes nothing at all to out unless enabled (out is a terminal and the
  // operation is worth a bar).
  explicit LiveLine(std::ostream& out, bool enabled,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                    Clock clock = std::chrono::steady_clock::now);

  bool enabled() const { return enabled_; }
  // Seconds since construction.
  double Elapsed() const;
  // Whether an update is wanted now: enabled, and nothing drawn yet or at
  // least the interval since the last update.
  bool Due() const;
  // Draws text over the previous line and starts a new interval.
  void Update(const std::string& text);
  // Writes text (whole lines) to other. When other shares the terminal,
  // the drawn line is erased first and put back after it, unchanged, so
  // the bar stays below the other output.
  void Print(std::ostream& other, bool other_shares_terminal, std::string_view text);
  // Erases the drawn line, leaving the cursor at the start of an empty
  // line (before a summary or an error message). Draws nothing later
  // unless Update is called again.
  void Clear();

 private:
  void Erase();

  std::ostream& out_;
  const bool enabled_;
  const std::chrono::milliseconds interval_;
  const Clock clock_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_update_{};
  bool updated_ = false;  // an update was drawn (the interval runs)
  std::string shown_;     // the text on the terminal now, "" when none
};

}  // namespace tools
