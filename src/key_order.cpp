#include "key_order.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "copy_bytes.h"

namespace wp2d {
namespace {

// The bytes [at, at + 8) of a key as a big-endian number, zeros past its
// end: comparing these numbers compares the bytes as unsigned values.
uint64_t wordAt(std::string_view key, size_t at) {
  if (at + 8 <= key.size()) {
    // The first byte the lowest, on any machine, then the highest.
    return __builtin_bswap64(loadLittle8(key.data() + at));
  }
  unsigned char bytes[8] = {};
  if (at < key.size()) {
    std::memcpy(bytes, key.data() + at, std::min<size_t>(8, key.size() - at));
  }
  uint64_t w = 0;
  for (const unsigned char b : bytes) w = (w << 8) | b;
  return w;
}

// A key's window: 16 of its bytes, from the length of the prefix that every
// key shares on (from further on while a range is sorted whose keys share
// more).
struct SortKey {
  uint64_t w0;  // the window's bytes 0..7
  uint64_t w1;  // its bytes 8..15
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

// Sorts a[0, n) under `less`, whose order is that of the records' windows
// (16 bytes of each key, from `depth` on, when every key of the range has
// the same bytes before them) first: a radix sort on the window's bytes from
// byte b on, most significant first, that skips the bytes all records of a
// range share (such as a common "region_"). Records are dealt to their
// buckets in place, by cycles of swaps: a buffer the size of the range, on
// every worker sorting a partition of ten million keys at once, was a fifth
// of the run's memory. A range whose windows are all equal while some of
// its keys go on past them gets the next 16 bytes of each key from
// `window` (two cache misses a key, against two for every comparison of
// such keys), is sorted on those, and gets its windows back for the merge.
// A small range, a range whose windows cover its keys, and a range
// `levels` deep (keys crafted to split one at a time would otherwise nest
// a level per key), is sorted by comparisons. A bucket that
// spawn(records, n, b, levels) takes is left for the caller to sort, as
// prefixSort(records, n, b, depth, levels, ...); the buckets of a range
// given deeper windows are not offered, since its windows are put back
// once all of it is sorted.
struct NoSpawn {
  bool operator()(SortKey*, size_t, unsigned, unsigned) const { return false; }
};

template <typename Less, typename Window, typename Spawn>
void prefixSort(SortKey* a, size_t n, unsigned b, size_t depth, unsigned levels,
                const Less& less, const Window& window, const Spawn& spawn) {
  constexpr size_t kByComparisons = 64;
  constexpr unsigned kMaxLevels = 48;
  for (;;) {
    if (n <= kByComparisons || levels >= kMaxLevels) {
      std::sort(a, a + n, less);
      return;
    }
    if (b >= 16) {
      uint32_t longest = 0;
      for (size_t i = 0; i < n; ++i) longest = std::max(longest, a[i].size);
      if (longest <= depth + 16) {
        std::sort(a, a + n, less);
        return;
      }
      const uint64_t w0 = a[0].w0;
      const uint64_t w1 = a[0].w1;
      window(a, n, depth + 16);
      prefixSort(a, n, 0, depth + 16, levels + 1, less, window, NoSpawn());
      for (size_t i = 0; i < n; ++i) {
        a[i].w0 = w0;
        a[i].w1 = w1;
      }
      return;
    }
    // Byte b (0..15) of a record's prefix.
    const bool high = b < 8;
    const unsigned shift = 56 - 8 * (b % 8);
    const auto digit = [high, shift](const SortKey& k) {
      return static_cast<size_t>(((high ? k.w0 : k.w1) >> shift) & 0xFFu);
    };
    // Four tallies, added up after: records in a row with the same byte
    // (most of them, at a byte that few keys differ in) would otherwise
    // wait for each other's increment.
    uint32_t tally[4][256] = {};
    size_t r = 0;
    for (; r + 4 <= n; r += 4) {
      ++tally[0][digit(a[r])];
      ++tally[1][digit(a[r + 1])];
      ++tally[2][digit(a[r + 2])];
      ++tally[3][digit(a[r + 3])];
    }
    for (; r < n; ++r) ++tally[0][digit(a[r])];
    size_t count[256];
    for (unsigned d = 0; d < 256; ++d) {
      count[d] = size_t{tally[0][d]} + tally[1][d] + tally[2][d] + tally[3][d];
    }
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
      if (count[d] > 1 && !spawn(a + start[d], count[d], b + 1, levels + 1)) {
        prefixSort(a + start[d], count[d], b + 1, depth, levels + 1, less,
                   window, spawn);
      }
    }
    return;
  }
}

// How many of the first n bytes of a and b (both at least n long) agree
// from the start, eight at a time.
size_t commonPrefix(std::string_view a, std::string_view b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) break;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The length of the prefix that every key of `index` shares: the sort
// records then hold the 16 bytes after it, where keys that all begin alike
// (an account number after the same 20 letters) differ. Otherwise every
// comparison of two such keys, in the sort and in the merge, would look at
// the keys themselves, two cache misses each. One pass over the keys, which
// lie in their arenas in order, on the workers of `pool`; it ends as soon as
// two keys differ in their first byte.
size_t sharedPrefix(const GroupIndex& index, WorkerPool* pool) {
  constexpr unsigned kParts = GroupIndex::kPartitions;
  std::string_view first;
  for (unsigned p = 0; p < kParts && first.empty(); ++p) {
    if (index.partitionGroups(p) > 0) first = index.key(p, 0);
  }
  std::atomic<size_t> shared{first.size()};
  size_t total = 0;
  for (unsigned p = 0; p < kParts; ++p) total += index.partitionGroups(p);
  TaskCounter tasks(kParts);
  pool->runOn(1 + total / 65536, [&](unsigned) {
    size_t p;
    while (tasks.next(&p)) {
      const auto n = static_cast<uint32_t>(
          index.partitionGroups(static_cast<unsigned>(p)));
      for (uint32_t local = 0; local < n; ++local) {
        const size_t upTo = shared.load(std::memory_order_relaxed);
        if (upTo == 0) return;
        const std::string_view k = index.key(static_cast<unsigned>(p), local);
        const size_t same = commonPrefix(k, first, std::min(upTo, k.size()));
        if (same < upTo) atomicMin(&shared, same);
      }
    }
  });
  return shared.load(std::memory_order_relaxed);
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
  // Every key begins with the same `skip` bytes; keys compare by the 16
  // bytes after them, held in the sort records, and only records equal
  // there look at the keys themselves.
  const size_t skip = sharedPrefix(index, pool);
  // Records whose keys are read are fetched this far ahead: first where
  // their keys lie, then the keys.
  constexpr size_t kPlaceAhead = 16;
  constexpr size_t kKeyAhead = 8;
  // Fetches ahead for a[i], of the records a[0, n) read in order.
  const auto fetchAhead = [&index](const SortKey* a, size_t i, size_t n) {
    if (i + kPlaceAhead < n) {
      const uint32_t g = a[i + kPlaceAhead].group;
      index.prefetchPlace(g & (kParts - 1), g >> kBits);
    }
    if (i + kKeyAhead < n) {
      const uint32_t g = a[i + kKeyAhead].group;
      index.prefetch(g & (kParts - 1), g >> kBits);
    }
  };
  // Whether some range had equal windows over keys that go on.
  std::atomic<bool> deepKeysSeen{false};
  // Sets the windows of a[0, n) to the 16 bytes of their keys from `at` on.
  const auto window = [&](SortKey* a, size_t n, size_t at) {
    deepKeysSeen.store(true, std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) {
      fetchAhead(a, i, n);
      const std::string_view k = keyOf(a[i].group);
      a[i].w0 = wordAt(k, at);
      a[i].w1 = wordAt(k, at + 8);
    }
  };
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
  keys.resizeFromSpare(total);
  {
    const size_t sorting = std::min<size_t>(pool->size(), 1 + total / 4096);
    // The records are written first, in slices of a partition that the
    // workers take in turn.
    constexpr uint32_t kSlice = uint32_t{1} << 14;
    std::vector<std::pair<unsigned, uint32_t>> slices;  // partition, first
    for (unsigned p = 0; p < kParts; ++p) {
      for (uint32_t local = 0; local < begin[p + 1] - begin[p];
           local += kSlice) {
        slices.emplace_back(p, local);
      }
    }
    TaskCounter sliceTasks(slices.size());
    pool->runOn(sorting, [&](unsigned) {
      size_t t;
      while (sliceTasks.next(&t)) {
        const auto [p, first] = slices[t];
        SortKey* const out = keys.data() + begin[p];
        const auto last = static_cast<uint32_t>(
            std::min<size_t>(begin[p + 1] - begin[p], size_t{first} + kSlice));
        for (uint32_t local = first; local < last; ++local) {
          const std::string_view k = index.key(p, local);
          out[local] = SortKey{
              wordAt(k, skip), wordAt(k, skip + 8), (local << kBits) | p,
              static_cast<uint32_t>(std::min<size_t>(k.size(), kLongKeySize))};
        }
      }
    });
    // A job sorts a partition, or a bucket that a partition's first passes
    // split off: with more workers than one, a bucket of `grain` records or
    // more goes back to the queue, so that every worker has buckets to sort
    // to the end, however many partitions are left when some are done (with
    // a partition a job, 16 partitions on 15 workers took two partitions'
    // time).
    struct SortJob {
      SortKey* records;
      size_t n;
      unsigned b;
      unsigned levels;
    };
    constexpr size_t kMinJob = 1024;
    const size_t grain = std::max<size_t>(kMinJob, total / (16 * sorting));
    JobQueue<SortJob> jobs;
    for (unsigned p = 0; p < kParts; ++p) {
      jobs.add(SortJob{keys.data() + begin[p], begin[p + 1] - begin[p], 0, 0});
    }
    const auto spawn = [&](SortKey* a, size_t n, unsigned b, unsigned levels) {
      if (sorting == 1 || n < grain) return false;
      jobs.add(SortJob{a, n, b, levels});
      return true;
    };
    pool->runOn(sorting, [&](unsigned) {
      jobs.drain([&](const SortJob& job) {
        prefixSort(job.records, job.n, job.b, skip, job.levels, less, window,
                   spawn);
      });
    });
  }

  const bool deepKeys = deepKeysSeen.load(std::memory_order_relaxed);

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
  order.resizeFromSpare(total);
  if (keySizes != nullptr) keySizes->resizeFromSpare(total);
  // What the index's tables left beyond these is not needed.
  dropSpare(pool);
  pool->runOn(workers, [&](unsigned w) {
    size_t out = 0;
    for (unsigned p = 0; p < kParts; ++p) out += cut[w][p] - begin[p];
    // A tournament of the partitions' next keys: node[0] holds the key that
    // comes first, each inner node the loser of the match played there, so
    // that a key taken costs one match per level. A node keeps its key's
    // window beside its partition: a match reads no record, and its outcome
    // picks the values by masks rather than by a branch. Only windows alike
    // (keys that go on past them, or a used-up share, whose window is all
    // ones and which loses every match) take the slow way.
    struct Cursor {
      size_t at, end;
    };
    std::vector<Cursor> cursor(kParts);
    for (unsigned p = 0; p < kParts; ++p) cursor[p] = {cut[w][p], cut[w + 1][p]};
    struct Head {
      uint64_t w0, w1;
      uint64_t part;
    };
    const auto headOf = [&](unsigned p) {
      const Cursor& c = cursor[p];
      if (c.at == c.end) return Head{~uint64_t{0}, ~uint64_t{0}, p};
      return Head{keys[c.at].w0, keys[c.at].w1, p};
    };
    // Whether a's key comes before b's.
    const auto first = [&](const Head& a, const Head& b) -> bool {
      if (a.w0 != b.w0 || a.w1 != b.w1) {
        return (a.w0 < b.w0) | ((a.w0 == b.w0) & (a.w1 < b.w1));
      }
      const Cursor& ca = cursor[a.part];
      const Cursor& cb = cursor[b.part];
      if (ca.at == ca.end) return false;
      if (cb.at == cb.end) return true;
      return less(keys[ca.at], keys[cb.at]);
    };
    Head node[kParts];
    {
      Head winner[2 * kParts];
      for (unsigned p = 0; p < kParts; ++p) winner[kParts + p] = headOf(p);
      for (unsigned n = kParts - 1; n >= 1; --n) {
        const Head& a = winner[2 * n];
        const Head& b = winner[2 * n + 1];
        const bool aFirst = first(a, b);
        node[n] = aFirst ? b : a;
        winner[n] = aFirst ? a : b;
      }
      node[0] = winner[1];
    }
    size_t last = out;
    for (const Cursor& c : cursor) last += c.end - c.at;
    while (out < last) {
      const auto p = static_cast<unsigned>(node[0].part);
      const SortKey& k = keys[cursor[p].at++];
      if (deepKeys) {
        // Keys that share more than their windows are compared whole here:
        // the next ones of this partition are fetched ahead.
        fetchAhead(keys.data(), cursor[p].at, cursor[p].end);
      }
      if (keySizes != nullptr) {
        (*keySizes)[out] = k.size;
      }
      order[out++] = k.group;
      Head h = headOf(p);
      for (unsigned n = (kParts + p) / 2; n >= 1; n /= 2) {
        // When the node's key comes first, it goes on up and h stays here
        // as the loser.
        const uint64_t m = uint64_t{0} - static_cast<uint64_t>(first(node[n], h));
        const uint64_t d0 = (node[n].w0 ^ h.w0) & m;
        const uint64_t d1 = (node[n].w1 ^ h.w1) & m;
        const uint64_t dp = (node[n].part ^ h.part) & m;
        node[n].w0 ^= d0;
        node[n].w1 ^= d1;
        node[n].part ^= dp;
        h.w0 ^= d0;
        h.w1 ^= d1;
        h.part ^= dp;
      }
      node[0] = h;
    }
  });
  // The groups' keys and row counts in key order take these pages.
  keys.giveToSpare();
  return order;
}

}  // namespace wp2d
