#include "key_order.h"

#include <algorithm>
#include <cstring>

namespace wp2d {
namespace {

// The bytes [at, at + 8) of a key as a big-endian number, zeros past its
// end: comparing these numbers compares the bytes as unsigned values.
uint64_t wordAt(std::string_view key, size_t at) {
  unsigned char bytes[8] = {};
  if (at < key.size()) {
    std::memcpy(bytes, key.data() + at, std::min<size_t>(8, key.size() - at));
  }
  uint64_t w = 0;
  for (const unsigned char b : bytes) w = (w << 8) | b;
  return w;
}

struct SortKey {
  uint64_t w0;  // bytes 0..7
  uint64_t w1;  // bytes 8..15
  uint32_t group;
  uint32_t size;  // the key's length, kLongKeySize from there on
};

// The first byte at which some prefix differs from the first's, given the
// bits in which they differ (16 when none does).
unsigned firstDifference(uint64_t diff0, uint64_t diff1) {
  if (diff0 != 0) return static_cast<unsigned>(__builtin_clzll(diff0)) / 8;
  if (diff1 != 0) return 8 + static_cast<unsigned>(__builtin_clzll(diff1)) / 8;
  return 16;
}

// Sorts a[0, n) under `less`, whose order is that of the 16-byte prefixes
// first: a radix sort on the prefix bytes from byte b on, most significant
// first, that skips the bytes all records of a range share (such as a
// common "region_"). Records are dealt to their buckets in place, by
// cycles of swaps: a buffer the size of the range, on every worker sorting
// a partition of ten million keys at once, was a fifth of the run's memory.
// A small range, and a range whose prefixes are all equal, is sorted by
// comparisons.
template <typename Less>
void prefixSort(SortKey* a, size_t n, unsigned b, const Less& less) {
  constexpr size_t kByComparisons = 64;
  for (;;) {
    if (n <= kByComparisons || b >= 16) {
      std::sort(a, a + n, less);
      return;
    }
    // Byte b (0..15) of a record's prefix.
    const bool high = b < 8;
    const unsigned shift = 56 - 8 * (b % 8);
    const auto digit = [high, shift](const SortKey& k) {
      return static_cast<size_t>(((high ? k.w0 : k.w1) >> shift) & 0xFFu);
    };
    size_t count[256] = {};
    for (size_t i = 0; i < n; ++i) ++count[digit(a[i])];
    if (count[digit(a[0])] == n) {
      // Byte b is the same everywhere: on to the first that is not.
      uint64_t diff0 = 0, diff1 = 0;
      for (size_t i = 1; i < n; ++i) {
        diff0 |= a[i].w0 ^ a[0].w0;
        diff1 |= a[i].w1 ^ a[0].w1;
      }
      b = firstDifference(diff0, diff1);
      continue;
    }
    size_t start[256];
    size_t end[256];
    size_t at = 0;
    for (unsigned d = 0; d < 256; ++d) {
      start[d] = at;
      at += count[d];
      end[d] = at;
    }
    // fill[d]: the next place of bucket d not yet holding one of its own.
    size_t fill[256];
    std::copy(start, start + 256, fill);
    for (unsigned d = 0; d < 256; ++d) {
      while (fill[d] < end[d]) {
        SortKey k = a[fill[d]];
        for (size_t kd = digit(k); kd != d; kd = digit(k)) {
          std::swap(k, a[fill[kd]++]);
        }
        a[fill[d]++] = k;
      }
    }
    for (unsigned d = 0; d < 256; ++d) {
      if (count[d] > 1) prefixSort(a + start[d], count[d], b + 1, less);
    }
    return;
  }
}

}  // namespace

bool bytesLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

BigArray<uint32_t> groupsInKeyOrder(const GroupIndex& index, WorkerPool* pool,
                                    BigArray<uint32_t>* keySizes) {
  constexpr unsigned kParts = GroupIndex::kPartitions;
  constexpr unsigned kBits = GroupIndex::kPartitionBits;
  const auto keyOf = [&index](uint32_t group) {
    return index.key(group & (kParts - 1), group >> kBits);
  };
  // Keys compare by their first 16 bytes, held in the sort records; only
  // records equal there look at the keys themselves.
  const auto less = [&keyOf](const SortKey& a, const SortKey& b) {
    if (a.w0 != b.w0) return a.w0 < b.w0;
    if (a.w1 != b.w1) return a.w1 < b.w1;
    return bytesLess(keyOf(a.group), keyOf(b.group));
  };

  // Each partition's keys are sorted on their own, a partition being small
  // enough to sort in the cache; the sorted partitions are then merged.
  std::vector<size_t> begin(kParts + 1, 0);
  for (unsigned p = 0; p < kParts; ++p) {
    begin[p + 1] = begin[p] + index.partitionGroups(p);
  }
  const size_t total = begin[kParts];
  BigArray<SortKey> keys;
  keys.resize(total);
  {
    TaskCounter tasks(kParts);
    pool->runOn(1 + total / 4096, [&](unsigned) {
      size_t p;
      while (tasks.next(&p)) {
        SortKey* const out = keys.data() + begin[p];
        const auto n = static_cast<uint32_t>(begin[p + 1] - begin[p]);
        for (uint32_t local = 0; local < n; ++local) {
          const std::string_view k = index.key(static_cast<unsigned>(p), local);
          out[local] = SortKey{
              wordAt(k, 0), wordAt(k, 8),
              (local << kBits) | static_cast<uint32_t>(p),
              static_cast<uint32_t>(std::min<size_t>(k.size(), kLongKeySize))};
        }
        prefixSort(out, n, 0, less);
      }
    });
  }

  // Every worker merges one range of keys, bounded by splitters taken from
  // a sample of all the keys.
  const size_t workers =
      std::min<size_t>(pool->size(), 1 + total / (size_t{1} << 16));
  std::vector<SortKey> splitters;
  if (workers > 1) {
    std::vector<SortKey> sample;
    const size_t step = std::max<size_t>(1, total / (workers * 64));
    for (size_t i = step / 2; i < total; i += step) sample.push_back(keys[i]);
    std::sort(sample.begin(), sample.end(), less);
    for (size_t w = 1; w < workers; ++w) {
      splitters.push_back(sample[sample.size() * w / workers]);
    }
  }
  // cut[w][p]: where worker w's share of partition p begins.
  std::vector<std::vector<size_t>> cut(workers + 1,
                                       std::vector<size_t>(kParts));
  for (unsigned p = 0; p < kParts; ++p) {
    cut[0][p] = begin[p];
    cut[workers][p] = begin[p + 1];
    for (size_t w = 1; w < workers; ++w) {
      cut[w][p] = static_cast<size_t>(
          std::lower_bound(keys.data() + begin[p], keys.data() + begin[p + 1],
                           splitters[w - 1], less) -
          keys.data());
    }
  }
  BigArray<uint32_t> order;
  order.resize(total);
  if (keySizes != nullptr) keySizes->resize(total);
  pool->runOn(workers, [&](unsigned w) {
    size_t out = 0;
    for (unsigned p = 0; p < kParts; ++p) out += cut[w][p] - begin[p];
    // A tournament of the partitions' next keys: tree[0] is the partition
    // whose key comes first, each inner node the loser of the match played
    // there, so that a key taken costs one match per level. A partition
    // whose share is used up loses every match.
    struct Cursor {
      size_t at, end;
    };
    std::vector<Cursor> cursor(kParts);
    for (unsigned p = 0; p < kParts; ++p) cursor[p] = {cut[w][p], cut[w + 1][p]};
    const auto first = [&](unsigned a, unsigned b) {
      if (cursor[a].at == cursor[a].end) return false;
      if (cursor[b].at == cursor[b].end) return true;
      return less(keys[cursor[a].at], keys[cursor[b].at]);
    };
    unsigned tree[kParts];
    {
      unsigned winner[2 * kParts];
      for (unsigned p = 0; p < kParts; ++p) winner[kParts + p] = p;
      for (unsigned n = kParts - 1; n >= 1; --n) {
        const unsigned a = winner[2 * n], b = winner[2 * n + 1];
        const bool aFirst = first(a, b);
        winner[n] = aFirst ? a : b;
        tree[n] = aFirst ? b : a;
      }
      tree[0] = winner[1];
    }
    size_t last = out;
    for (const Cursor& c : cursor) last += c.end - c.at;
    while (out < last) {
      unsigned p = tree[0];
      const SortKey& k = keys[cursor[p].at++];
      if (keySizes != nullptr) {
        (*keySizes)[out] = k.size;
      }
      order[out++] = k.group;
      for (unsigned n = (kParts + p) / 2; n >= 1; n /= 2) {
        if (first(tree[n], p)) std::swap(tree[n], p);
      }
      tree[0] = p;
    }
  });
  keys.release(pool);
  return order;
}

}  // namespace wp2d
