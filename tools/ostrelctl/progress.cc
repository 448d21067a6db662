#include "tools/ostrelctl/progress.h"

#include <cstdio>

namespace ostrelctl {

std::string HumanBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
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
  std::string bar(kBarWidth, ' ');
  const int filled = static_cast<int>(fraction * kBarWidth);
  for (int i = 0; i < filled; ++i) bar[i] = '=';
  if (filled < kBarWidth && filled > 0) bar[filled] = '>';
  std::string rate = "--", eta = "--";
  const uint64_t sent = done > resumed ? done - resumed : 0;
  if (seconds > 0 && sent > 0) {
    const double per_second = static_cast<double>(sent) / seconds;
    rate = HumanBytes(per_second) + "/s";
    const double left = static_cast<double>(total > done ? total - done : 0) / per_second;
    const long s = static_cast<long>(left + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    eta = buf;
  }
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(fraction * 100));
  return HumanBytes(static_cast<double>(done)) + " / " + HumanBytes(static_cast<double>(total)) + "  " + pct +
         " [" + bar + "]  " + rate + "  ETA " + eta;
}

Progress::Progress(std::ostream& out, uint64_t total, bool enabled)
    : out_(out), total_(total), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

void Progress::Update(uint64_t done) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (last_width_ != 0 && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  Draw(done);
}

void Progress::Resume(uint64_t done, uint64_t n) {
  resumed_ += n;
  if (!enabled_) return;
  last_draw_ = std::chrono::steady_clock::now();
  Draw(done);
}

void Progress::Line(const std::string& text) {
  if (enabled_ && last_width_ != 0) {
    out_ << '\r' << std::string(last_width_, ' ') << '\r';
    last_width_ = 0;  // the next Update draws at once
  }
  out_ << text << '\n' << std::flush;
}

void Progress::Finish(uint64_t done) {
  if (!enabled_) return;
  Draw(done);
  out_ << '\n' << std::flush;
}

void Progress::Draw(uint64_t done) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string line = ProgressLine(done, total_, seconds, resumed_);
  const size_t width = line.size();
  if (width < last_width_) line.append(last_width_ - width, ' ');  // wipe a longer previous line
  last_width_ = width;
  out_ << '\r' << line << std::flush;
}

}  // namespace ostrelctl
