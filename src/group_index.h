// The group index: maps dim1 keys to group numbers while the input is read,
// shared by every reading thread.
#ifndef WP2D_GROUP_INDEX_H_
#define WP2D_GROUP_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "big_array.h"
#include "parallel.h"

namespace wp2d {

// A key as a reading thread hands it to the index, and what it gets back:
// 32 bytes, so that a batch of them is cheap to sort by partition. A key of
// up to kHead bytes travels in the probe itself; a longer one is read where
// it lies, which must stay valid until the probe is resolved.
struct alignas(8) KeyProbe {
  uint64_t hash;  // GroupIndex::hash of the key; out: the key's group number
  uint32_t size;  // the key's length
  uint32_t rows;  // rows of this key being added
  char head[16];  // the key, or a pointer to it when longer than kHead

  static constexpr uint32_t kHead = 16;
  void setKey(const char* k, uint32_t n) {
    size = n;
    if (n > kHead) {
      std::memcpy(head, &k, sizeof k);
    } else if (n > 8) {  // two words, overlapping: no library call
      std::memcpy(head, k, 8);
      std::memcpy(head + n - 8, k + n - 8, 8);
    } else {
      for (uint32_t i = 0; i < n; ++i) head[i] = k[i];
    }
  }
  // The key's bytes.
  const char* bytes() const {
    if (size <= kHead) return head;
    const char* k;
    std::memcpy(&k, head, sizeof k);
    return k;
  }
  uint32_t group() const { return static_cast<uint32_t>(hash); }
};
static_assert(sizeof(KeyProbe) == 32);

// Keys are spread over 2^kPartitionBits partitions by the top bits of their
// hash. Each partition is an open-addressing table with its own lock, key
// arena and row counts, so threads that resolve keys of different partitions
// never wait for each other, and a batch of keys of one partition is
// resolved under one lock while that partition's table is in the cache.
// A slot holds 32 bits of the key's hash (its tag) beside the key's record,
// and the tag picks the key's first slot, so a table that fills up doubles
// by moving its slots, without reading a key again.
//
// The hash is keyed by a seed drawn at random for every run, so keys cannot
// be chosen offline to collide. That is not the only guard: a partition
// whose probe sequence grows beyond kMaxProbe while a key is inserted is
// rebuilt with a fresh seed (and grown); after kMaxRebuilds such rebuilds in
// a row it stops hashing and keeps its keys in an ordered tree, whose cost
// per key is logarithmic whatever the keys are. Nothing a run writes depends
// on the seeds: groups are numbered in the order they are met, and put in
// key order afterwards.
//
// Group numbers: (number within the partition << kPartitionBits) | partition.
class GroupIndex {
 public:
  static constexpr unsigned kPartitionBits = 4;
  static constexpr unsigned kPartitions = 1u << kPartitionBits;
  static constexpr size_t kMaxProbe = 96;
  // Probes of a batch whose slots are fetched into the cache ahead.
  static constexpr size_t kPrefetch = 32;
  static constexpr int kMaxRebuilds = 3;

  // Where the hash seeds come from: the first call gives the run's seed,
  // later calls the seeds of rebuilt partitions.
  using SeedSource = std::function<uint64_t()>;

  // Seeds from the system's random source (getrandom).
  GroupIndex();
  // Seeds from `seeds` (tests force them to craft colliding keys).
  explicit GroupIndex(SeedSource seeds);
  ~GroupIndex();
  GroupIndex(const GroupIndex&) = delete;
  GroupIndex& operator=(const GroupIndex&) = delete;

  // The keyed hash of a key under the run's seed.
  uint64_t hash(const char* key, size_t size) const {
    return hashKey(seed_, key, size);
  }
  static unsigned partitionOf(uint64_t hash) {
    return static_cast<unsigned>(hash >> (64 - kPartitionBits));
  }

  // Finds or adds the group of every probe, all of partition `p`, adds
  // their rows to the groups' row counts and puts each group's number in its
  // probe's `hash`. Safe to call from several threads
  // at once. Throws std::bad_alloc when memory runs out, or
  // std::length_error when a partition would pass 2^24 groups.
  void resolve(unsigned p, KeyProbe* probes, size_t n);
  // resolve() for a batch of probes sorted by partition: those of
  // partition p are probes[start[p], start[p + 1]). Partitions are taken
  // from `first` on, and one that another thread holds is passed over and
  // resolved at the end, so that threads seldom wait for each other.
  void resolveSorted(KeyProbe* probes, const uint32_t* start, unsigned first);
  // The same for probes kept by partition: those of partition p are
  // parts[p][0, counts[p]).
  void resolveParts(KeyProbe* const* parts, const uint32_t* counts,
                    unsigned first);

  // Reading done: the number of groups, and for each partition its keys and
  // row counts by number within the partition. The hash tables are released
  // (the keys stay), the partitions shared out over the workers of `pool`
  // when there is one. REQUIRES: no resolve() runs any more.
  size_t finish(WorkerPool* pool = nullptr);
  // Gives the keys and row counts back too, the partitions shared out over
  // the workers of `pool`: a hundred megabytes unmapped by one thread take
  // ten milliseconds. Nothing may use the index after but its destructor.
  void release(WorkerPool* pool);
  size_t partitionGroups(unsigned p) const;
  std::string_view key(unsigned p, uint32_t local) const;
  uint64_t rows(unsigned p, uint32_t local) const;
  // Fetch a group's key and rows into the cache ahead of key()/rows(), in
  // two steps: where the group's record is (some time before), then the
  // record.
  void prefetchPlace(unsigned p, uint32_t local) const;
  void prefetch(unsigned p, uint32_t local) const;

  // Work done so far: slots visited by probes and key comparisons made, over
  // every partition (tests bound it for hostile keys).
  uint64_t probeSteps() const;
  // Partitions rebuilt with a new seed, and partitions that fell back to the
  // ordered tree.
  int rebuilds() const;
  int fallbacks() const;

  // The hash of the index: a bijection of each 8-byte word mixed into the
  // state, then a final bijective mix.
  static uint64_t hashKey(uint64_t seed, const char* key, size_t size);

 private:
  struct Partition;
  // The place of the key's record in the partition's arena.
  uint32_t findOrAdd(Partition& part, uint64_t hash, const char* key,
                     uint32_t size);
  void rebuild(Partition& part, bool grow);
  // resolve() with the partition's lock held.
  void resolveHeld(unsigned p, KeyProbe* probes, size_t n);

  SeedSource seeds_;
  std::mutex seedMutex_;
  uint64_t seed_;
  std::unique_ptr<Partition[]> parts_;
};

}  // namespace wp2d

#endif  // WP2D_GROUP_INDEX_H_
