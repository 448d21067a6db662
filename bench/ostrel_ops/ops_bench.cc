// Usage: ostrel_ops_bench [DIR] [MiB]   (defaults: /dev/shm, 256)
//
// 1. Copies a file of MiB MiB into DIR in 1 MiB chunks through copy_file, and
//    dd writes the same bytes in 1 MiB blocks; prints both throughputs.
// 2. Reads it back in 1 MiB read_file_by_offset calls, against dd reading it
//    in 1 MiB blocks into /dev/null.
// 3. Median latency of run_command("true").
// Each throughput is the best of three runs.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ostrel/ops/command.h"
#include "ostrel/ops/file_ops.h"

namespace {

using Clock = std::chrono::steady_clock;
// Serves as the copy chunk, the read size and the bytes per MiB of test data, and equals the bs=1M
// given to dd, so both sides move blocks of the same size.
constexpr size_t kChunk = 1 << 20;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a command line through the shell, timed; exits on failure.
double TimedShell(const std::string& line) {
  const auto start = Clock::now();
  const int rc = std::system(line.c_str());
  const double s = Seconds(start);
  if (rc != 0) {
    std::fprintf(stderr, "failed: %s\n", line.c_str());
    std::exit(1);
  }
  return s;
}

// Each call carries the full file size and its own offset, so 256 MiB takes 256 calls at offsets
// 0, 1048576, 2097152 and so on. substr clamps a last piece shorter than kChunk.
double CopyThroughCopyFile(const std::string& data, const std::string& dir) {
  const auto start = Clock::now();
  for (size_t off = 0; off < data.size(); off += kChunk) {
    const auto r = ops::copy_file({.dir = dir,
                                   .file_name = "copy.bin",
                                   .file_size = static_cast<int64_t>(data.size()),
                                   .offset = static_cast<int64_t>(off),
                                   .data = std::string_view(data).substr(off, kChunk)});
    if (!r.ok()) {
      std::fprintf(stderr, "copy_file: %s\n", r.error().Text().c_str());
      std::exit(1);
    }
  }
  return Seconds(start);
}

double ReadThroughReadFileByOffset(const std::string& path, size_t size) {
  const auto start = Clock::now();
  size_t got = 0;
  // Advances by the bytes actually returned, so a short read only costs another call. An empty
  // answer before size is reached counts as failure, since got would otherwise stop moving and the
  // loop would never end.
  while (got < size) {
    const auto r = ops::read_file_by_offset(path, kChunk, got);
    if (!r.ok() || r->data.empty()) {
      std::fprintf(stderr, "read_file_by_offset failed at %zu\n", got);
      std::exit(1);
    }
    got += r->data.size();
  }
  return Seconds(start);
}

// Keeps the smallest time in seconds; 1e9 is merely a start value that a real run will undercut.
template <typename F>
double Best(F&& run) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) best = std::min(best, run());
  return best;
}

// Takes times, not rates: 256 MiB in 0.1 s against 0.2 s for dd prints 2560, 1280 and ratio 2.00,
// so a ratio above 1 means ours is faster.
void Report(const char* what, double mib, double ours, double dd) {
  std::printf("%-34s %8.1f MiB/s   dd %8.1f MiB/s   ratio %.2f\n", what, mib / ours, mib / dd,
              dd / ours);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : "/dev/shm";
  const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
  const std::string dir = base + "/ostrel_ops_bench." + std::to_string(::getpid());
  std::filesystem::create_directories(dir);

  std::string data(mib * kChunk, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    // A xorshift step; the state must start non-zero, because zero would map to itself and leave
    // the data all zeros.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&data[i], &x, 8);
  }
  const std::string src = dir + "/src.bin";
  // The temporary stream closes at the end of this statement, so the data is flushed before dd
  // opens the file.
  std::ofstream(src, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

  const std::string bs = " bs=1M status=none";
  const double copy = Best([&] { return CopyThroughCopyFile(data, dir); });
  // The dd time includes starting the shell and dd itself, which weighs more when MiB is small.
  const double dd_write =
      Best([&] { return TimedShell("dd if=" + src + " of=" + dir + "/dd.bin" + bs); });
  Report("copy_file, 1 MiB chunks", static_cast<double>(mib), copy, dd_write);

  // Left behind by the copy runs above, which must therefore come first; both readers use this
  // same file.
  const std::string copied = dir + "/copy.bin";
  const double read = Best([&] { return ReadThroughReadFileByOffset(copied, data.size()); });
  const double dd_read = Best([&] { return TimedShell("dd if=" + copied + " of=/dev/null" + bs); });
  Report("read_file_by_offset, 1 MiB reads", static_cast<double>(mib), read, dd_read);

  std::vector<double> latencies;
  for (int i = 0; i < 300; ++i) {
    const auto start = Clock::now();
    if (!ops::run_command("true").ok()) return 1;
    latencies.push_back(Seconds(start) * 1e6);
  }
  std::sort(latencies.begin(), latencies.end());
  // With 300 sorted samples these are indexes 150 and 270.
  std::printf("run_command(\"true\")                median %.0f us   p90 %.0f us\n",
              latencies[latencies.size() / 2], latencies[latencies.size() * 9 / 10]);

  std::filesystem::remove_all(dir);
  return 0;
}
