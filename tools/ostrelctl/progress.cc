/*
 * Turns byte counts into a one-line copy status and keeps it current on a stream. ProgressLine
 * depends only on its arguments, while Progress supplies the running state: the total, the resumed
 * bytes and the clock of its LiveLine, which also paces and redraws the line.
 */
#include "tools/ostrelctl/progress.h"

#include <algorithm>
#include <cstdio>

namespace ostrelctl {

std::string HumanBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // Stops at TiB, so larger values just grow: 1536 becomes "1.5 KiB", 2048 TiB stays "2048.0 TiB".
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0) {
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", bytes, kUnits[u]);
  }
  return buf;
}

std::string ProgressLine(uint64_t done, uint64_t total, double seconds, uint64_t resumed) {
  constexpr int kBarWidth = 24;
  const double fraction = total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  std::string rate = "--", eta = "--";
  // The subtraction is unsigned, so it is guarded against wrapping when done is below resumed.
  const uint64_t sent = done > resumed ? done - resumed : 0;
  if (seconds > 0 && sent > 0) {
    const double per_second = static_cast<double>(sent) / seconds;
    rate = HumanBytes(per_second) + "/s";
    const double left = static_cast<double>(total > done ? total - done : 0) / per_second;
    // Rounds to the nearest second; minutes never roll into hours, so 3700 s reads "61:40".
    const long s = static_cast<long>(left + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    eta = buf;
  }
  char pct[8];
  // The cast truncates, so 99.9% shows as 99% and 100% means done has reached total.
  std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(fraction * 100));
  return HumanBytes(static_cast<double>(done)) + " / " + HumanBytes(static_cast<double>(total)) + "  " + pct +
         " [" + tools::ProgressCells(done, total, kBarWidth) + "]  " + rate + "  ETA " + eta;
}

Progress::Progress(std::ostream& out, uint64_t total, bool enabled) : out_(out), total_(total), line_(out, enabled) {}

void Progress::Update(uint64_t done) {
  if (line_.Due()) Draw(done);
}

void Progress::Resume(uint64_t done, uint64_t n) {
  resumed_ += n;
  if (line_.enabled()) Draw(done);
}

void Progress::Line(const std::string& text) {
  line_.Clear();  // the next Update draws at once
  out_ << text << '\n' << std::flush;
}

void Progress::Finish(uint64_t done) {
  if (!line_.enabled()) return;
  // Skips the Due() check, so the final state appears even right after another redraw.
  Draw(done);
  out_ << '\n' << std::flush;
}

void Progress::Draw(uint64_t done) { line_.Update(ProgressLine(done, total_, line_.Elapsed(), resumed_)); }

}  // namespace ostrelctl
