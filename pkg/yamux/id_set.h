// The stream ids a peer has opened in one session, as ranges of ids of one
// parity (step 2), so the usual nearly increasing ids cost one range.
//
// Memory is bounded: past max_ranges ranges, the two lowest are joined,
// and the ids of the gap between them count as used from then on. A host
// leaves gaps only for SYNs of other threads still on their way, which
// come soon, so only gaps long left open are given up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace yamux {

class IdSet {
 public:
  explicit IdSet(size_t max_ranges = 1024) : max_ranges_(max_ranges) {}

  // Adds id; false when it was in the set already.
  bool Insert(uint32_t id) {
    // The first range whose end is not below id - 2 (it may touch id).
    size_t i = 0, hi = ranges_.size();
    while (i < hi) {
      size_t mid = (i + hi) / 2;
      if (uint64_t{ranges_[mid].second} + 2 < id) {
        i = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (i < ranges_.size() && ranges_[i].first <= id && id <= ranges_[i].second) return false;
    if (i < ranges_.size() && uint64_t{ranges_[i].second} + 2 == id) {
      ranges_[i].second = id;
      // Joins the next range when id closed the gap.
      if (i + 1 < ranges_.size() && uint64_t{id} + 2 == ranges_[i + 1].first) {
        ranges_[i].second = ranges_[i + 1].second;
        ranges_.erase(ranges_.begin() + static_cast<ptrdiff_t>(i) + 1);
      }
      return true;
    }
    if (i < ranges_.size() && uint64_t{id} + 2 == ranges_[i].first) {
      ranges_[i].first = id;
      return true;
    }
    ranges_.insert(ranges_.begin() + static_cast<ptrdiff_t>(i), {id, id});
    if (ranges_.size() > max_ranges_) {
      ranges_[1].first = ranges_[0].first;
      ranges_.erase(ranges_.begin());
    }
    return true;
  }

  size_t Ranges() const { return ranges_.size(); }
  size_t MemoryBytes() const { return ranges_.capacity() * sizeof(ranges_[0]); }

 private:
  const size_t max_ranges_;
  std::vector<std::pair<uint32_t, uint32_t>> ranges_;  // [first, last], sorted, apart
};

}  // namespace yamux
