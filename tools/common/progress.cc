/*
 * Renders the pieces of a progress line and redraws that line in place. A caller asks Due, then
 * hands its text to Update, which restarts the interval. The text last drawn is remembered, and
 * its length tells later redraws and erasures how many columns to cover.
 */
#include "tools/common/progress.h"

#include <algorithm>
#include <cstdio>

namespace tools {

std::string ProgressCells(uint64_t done, uint64_t total, int width) {
  const double fraction = total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  const int filled = static_cast<int>(fraction * width);
  std::string cells(static_cast<size_t>(width), ' ');
  std::fill_n(cells.begin(), filled, '=');
  // The head takes the first unfilled cell, so an empty or full bar has none: 1 of 3 at width 10
  // gives three "=" and then ">".
  if (filled > 0 && filled < width) cells[static_cast<size_t>(filled)] = '>';
  return cells;
}

std::string EtaText(uint64_t done, uint64_t total, double seconds) {
  if (done == 0 || seconds <= 0) return "--";
  // 10 of 100 in 10 s leaves 90 * 10 / 10 = 90 s, "1:30". The comparison keeps the unsigned
  // subtraction from wrapping when done exceeds total.
  const double left = static_cast<double>(total > done ? total - done : 0) * seconds / static_cast<double>(done);
  const long s = static_cast<long>(left + 0.5);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

// start_ calls clock_, so clock_ must stay declared before it in the class.
LiveLine::LiveLine(std::ostream& out, bool enabled, std::chrono::milliseconds interval, Clock clock)
    : out_(out), enabled_(enabled), interval_(interval), clock_(std::move(clock)), start_(clock_()) {}

double LiveLine::Elapsed() const { return std::chrono::duration<double>(clock_() - start_).count(); }

bool LiveLine::Due() const { return enabled_ && (!updated_ || clock_() - last_update_ >= interval_); }

void LiveLine::Update(const std::string& text) {
  if (!enabled_) return;
  last_update_ = clock_();
  updated_ = true;
  // Pad over a longer previous text rather than erase first: no flicker.
  std::string line = text;
  if (line.size() < shown_.size()) line.append(shown_.size() - line.size(), ' ');
  out_ << '\r' << line << std::flush;
  shown_ = text;
}

void LiveLine::Print(std::ostream& other, bool other_shares_terminal, std::string_view text) {
  const bool lift = enabled_ && other_shares_terminal && !shown_.empty();
  if (lift) Erase();
  other << text << std::flush;
  // No carriage return is written first, so text must end with a newline.
  if (lift) out_ << shown_ << std::flush;
}

void LiveLine::Clear() {
  if (!enabled_ || shown_.empty()) return;
  Erase();
  shown_.clear();
  // Makes Due true again without waiting for the interval.
  updated_ = false;
}

void LiveLine::Erase() { out_ << '\r' << std::string(shown_.size(), ' ') << '\r' << std::flush; }

}  // namespace tools
