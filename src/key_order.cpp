#include "key_order.h"

#include <algorithm>
#include <cstring>

namespace wp2d {
namespace {

// The bytes [at, at + 8) of a key as a big-endian number, zeros past its
// end: comparing these numbers compares the bytes as unsigned values.
uint64_t wordAt(std::string_view key, size_t at) {
  uint64_t w = 0;
  for (size_t i = 0; i < 8; ++i) {
    const size_t k = at + i;
    const auto b = k < key.size() ? static_cast<unsigned char>(key[k]) : 0u;
    w = (w << 8) | b;
  }
  return w;
}

struct SortKey {
  uint64_t w0;  // bytes 0..7
  uint64_t w1;  // bytes 8..15
  uint32_t group;
};

}  // namespace

bool bytesLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

std::vector<uint32_t> groupsInKeyOrder(const GroupIndex& index,
                                       WorkerPool* pool) {
  constexpr unsigned kBits = GroupIndex::kPartitionBits;
  const auto keyOf = [&index](uint32_t group) {
    return index.key(group & ((1u << kBits) - 1), group >> kBits);
  };
  // Keys compare by their first 16 bytes, held in the sort records; only
  // records equal there look at the keys themselves.
  const auto less = [&keyOf](const SortKey& a, const SortKey& b) {
    if (a.w0 != b.w0) return a.w0 < b.w0;
    if (a.w1 != b.w1) return a.w1 < b.w1;
    return bytesLess(keyOf(a.group), keyOf(b.group));
  };
  std::vector<SortKey> keys;
  size_t total = 0;
  for (unsigned p = 0; p < GroupIndex::kPartitions; ++p) {
    total += index.partitionGroups(p);
  }
  keys.reserve(total);
  for (unsigned p = 0; p < GroupIndex::kPartitions; ++p) {
    const auto n = static_cast<uint32_t>(index.partitionGroups(p));
    for (uint32_t local = 0; local < n; ++local) {
      const std::string_view k = index.key(p, local);
      keys.push_back(SortKey{wordAt(k, 0), wordAt(k, 8), (local << kBits) | p});
    }
  }
  // Each worker sorts one slice; the slices are then merged pairwise.
  const size_t slices = std::min<size_t>(pool->size(), 1 + total / 4096);
  std::vector<size_t> bounds(slices + 1);
  for (size_t s = 0; s <= slices; ++s) bounds[s] = total * s / slices;
  pool->runOnAll([&](unsigned w) {
    if (w < slices) {
      std::sort(keys.begin() + static_cast<ptrdiff_t>(bounds[w]),
                keys.begin() + static_cast<ptrdiff_t>(bounds[w + 1]), less);
    }
  });
  for (size_t width = 1; width < slices; width *= 2) {
    for (size_t s = 0; s + width < slices; s += 2 * width) {
      const auto first = keys.begin() + static_cast<ptrdiff_t>(bounds[s]);
      const auto mid = keys.begin() + static_cast<ptrdiff_t>(bounds[s + width]);
      const auto last = keys.begin() + static_cast<ptrdiff_t>(
                                           bounds[std::min(s + 2 * width, slices)]);
      std::inplace_merge(first, mid, last, less);
    }
  }
  std::vector<uint32_t> order(total);
  for (size_t r = 0; r < total; ++r) order[r] = keys[r].group;
  return order;
}

}  // namespace wp2d
