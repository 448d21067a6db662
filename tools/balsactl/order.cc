#include "tools/balsactl/order.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/ipaddr/ip.h"

namespace balsactl {
namespace {

// An address as ipvsadm compares it: its family and its 32-bit words.
struct Key {
  int family = 0;  // 0 (unparsed), AF_INET 2, AF_INET6 10
  std::vector<uint32_t> words;
  int port = 0;
  int protocol = 0;  // services only
};

Key AddressKey(const std::string& text, uint32_t port) {
  Key k;
  k.port = static_cast<int>(port & 0xffff);
  const auto parsed = ipaddr::IP::Parse(text);
  if (!parsed) return k;
  const ipaddr::IP ip = parsed->Canonical();
  k.family = ip.size() == 4 ? 2 : 10;
  for (size_t i = 0; i + 4 <= ip.size(); i += 4) {
    const uint8_t* b = ip.data() + i;
    k.words.push_back(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
  }
  return k;
}

int ProtocolNumber(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  if (name == "TCP") return 6;
  if (name == "UDP") return 17;
  if (name == "SCTP") return 132;
  return 0;
}

// ipvsadm's address comparison: the first word whose wrapped difference is
// not zero decides, by that difference's sign.
int CompareWords(const Key& a, const Key& b) {
  for (size_t i = 0; i < a.words.size() && i < b.words.size(); ++i) {
    const int32_t d = static_cast<int32_t>(a.words[i] - b.words[i]);
    if (d != 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

int CompareServers(const Key& a, const Key& b) {
  if (a.family != b.family) return a.family - b.family;
  if (int r = CompareWords(a, b); r != 0) return r;
  return a.port - b.port;
}

int CompareServices(const Key& a, const Key& b) {
  if (a.family != b.family) return a.family - b.family;
  if (a.protocol != b.protocol) return a.protocol - b.protocol;
  if (int r = CompareWords(a, b); r != 0) return r;
  return a.port - b.port;
}

// The C library's merge sort over positions [lo, lo + n): halves of n / 2
// and the rest, merged taking the left element while it compares <= 0.
// Safe with any comparison, consistent or not.
template <typename Cmp>
void MergeSort(std::vector<size_t>& idx, size_t lo, size_t n, Cmp cmp, std::vector<size_t>& tmp) {
  if (n <= 1) return;
  const size_t n1 = n / 2;
  MergeSort(idx, lo, n1, cmp, tmp);
  MergeSort(idx, lo + n1, n - n1, cmp, tmp);
  size_t i = lo, j = lo + n1, out = 0;
  const size_t mid = lo + n1, end = lo + n;
  while (i < mid && j < end) tmp[out++] = cmp(idx[i], idx[j]) <= 0 ? idx[i++] : idx[j++];
  while (i < mid) tmp[out++] = idx[i++];
  std::copy(tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(out), idx.begin() + static_cast<std::ptrdiff_t>(lo));
}

// The order of `keys` under `cmp`, as positions into keys.
template <typename Cmp>
std::vector<size_t> Order(const std::vector<Key>& keys, Cmp cmp) {
  std::vector<size_t> idx(keys.size()), tmp(keys.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  MergeSort(idx, 0, idx.size(), [&](size_t a, size_t b) { return cmp(keys[a], keys[b]); }, tmp);
  return idx;
}

// Rewrites `field` in the order `idx` names.
template <typename Repeated>
void Permute(Repeated* field, const std::vector<size_t>& idx) {
  Repeated sorted;
  for (size_t i : idx) *sorted.Add() = std::move(*field->Mutable(static_cast<int>(i)));
  field->Swap(&sorted);
}

}  // namespace

void SortLikeIpvsadm(v1::ServiceList* list) {
  std::vector<Key> services;
  for (auto& si : *list->mutable_si()) {
    Key k = AddressKey(si.vs().address(), si.vs().port());
    k.protocol = ProtocolNumber(si.vs().protocol());
    services.push_back(std::move(k));
    std::vector<Key> servers;
    for (const auto& rs : si.rs()) servers.push_back(AddressKey(rs.address(), rs.port()));
    Permute(si.mutable_rs(), Order(servers, CompareServers));
  }
  Permute(list->mutable_si(), Order(services, CompareServices));
}

}  // namespace balsactl
