#include "group_index.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "copy_bytes.h"

namespace wp2d {
namespace {

// The n < 8 bytes at p as a number whose lowest byte is the first, on any
// machine (as loadLittle8 reads eight), the bytes above them 0.
uint64_t loadLittleShort(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i > 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(p[i - 1]);
  }
  return v;
}

constexpr uint64_t kWordMultiplier = 0x9FB21C651E98DF25ull;  // odd
constexpr uint64_t kLengthMultiplier = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kTailMark = 0xC2B2AE3D27D4EB4Full;

// A bijection of 64-bit words: an odd multiplication, then an xor-shift.
uint64_t mixWord(uint64_t x) {
  x *= kWordMultiplier;
  return x ^ (x >> 29);
}

// The final bijective mix, so that every bit of the state reaches the low
// bits that pick a slot.
uint64_t finalMix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

uint64_t systemSeed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == sizeof seed) {
    return seed;
  }
  // No random source yet (early boot): the clock still varies the seed from
  // run to run; the probe bound guards the rest.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return finalMix(static_cast<uint64_t>(now) ^ reinterpret_cast<uintptr_t>(&seed));
}

// Byte equality of two keys of the same size; short keys, the usual ones,
// without a library call.
bool sameKey(const char* a, const char* b, size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) {
    uint64_t x, y, u, v;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    std::memcpy(&u, a + n - 8, 8);
    std::memcpy(&v, b + n - 8, 8);
    return ((x ^ y) | (u ^ v)) == 0;
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

struct Slot {
  uint32_t tag;  // hash bits 24..55 with the lowest bit set; 0 when empty
  uint32_t at;   // the group's record in the arena, in 8-byte units
};

uint32_t tagOf(uint64_t hash) { return static_cast<uint32_t>(hash >> 24) | 1u; }

// A key's first slot: the tag's bits above its lowest, so that a table
// grows by moving its slots, without reading a key or hashing it again.
// A table has at most 2^29 slots (kMaxLocal groups, half full), and the tag
// brings 31 such bits.
size_t homeOfTag(uint32_t tag, size_t mask) {
  return static_cast<size_t>(tag >> 1) & mask;
}
size_t homeOf(uint64_t hash, size_t mask) {
  return homeOfTag(tagOf(hash), mask);
}

// A group's record in its partition's arena: this header, then the key's
// bytes (after eight more bytes holding the length when it does not fit the
// header's field), padded to a multiple of 8 bytes. Rows and key share a
// cache line or two, so a probe that finds its group touches the slot and
// the record and nothing else.
struct RecordHeader {
  uint64_t rows;
  uint32_t local;  // the group's number within the partition
  uint32_t size;   // the key's length, or kLongKey
};
constexpr uint32_t kLongKey = UINT32_MAX;

// Groups per partition: the group number keeps 32 - kPartitionBits bits.
constexpr size_t kMaxLocal = size_t{1} << (32 - GroupIndex::kPartitionBits);

constexpr size_t kInitialSlots = 16;

}  // namespace

struct GroupIndex::Partition {

  std::mutex mutex;
  uint64_t seed = 0;
  BigArray<Slot> slots;
  size_t mask = 0;
  BigArray<uint64_t> arena;     // records, 8-byte units
  BigArray<uint32_t> recordAt;  // per group: its record
  std::unique_ptr<std::map<std::string, uint32_t, std::less<>>> tree;
  int rebuilds = 0;
  bool fellBack = false;
  uint64_t steps = 0;

  size_t groups() const { return recordAt.size(); }

  RecordHeader* header(uint32_t at) {
    return reinterpret_cast<RecordHeader*>(arena.data() + at);
  }
  const RecordHeader* header(uint32_t at) const {
    return reinterpret_cast<const RecordHeader*>(arena.data() + at);
  }
  std::string_view keyAt(uint32_t at) const {
    const RecordHeader* h = header(at);
    const char* bytes = reinterpret_cast<const char*>(h + 1);
    uint64_t size = h->size;
    if (h->size == kLongKey) {
      std::memcpy(&size, bytes, 8);
      bytes += 8;
    }
    return std::string_view(bytes, static_cast<size_t>(size));
  }
  std::string_view keyOf(uint32_t local) const {
    return keyAt(recordAt[local]);
  }

  // Appends a record for a new key and returns its place.
  uint32_t add(const char* key, uint64_t size) {
    if (groups() >= kMaxLocal) {
      throw std::length_error("too many groups in one partition");
    }
    const bool longKey = size >= kLongKey;
    const uint64_t bytes =
        sizeof(RecordHeader) + (longKey ? 8 : 0) + size;
    const uint64_t units = (bytes + 7) / 8;
    const uint64_t at = arena.size();
    if (at + units > UINT32_MAX) {
      throw std::length_error("keys of one partition beyond 32 GiB");
    }
    uint64_t* const w = arena.extend(static_cast<size_t>(units));
    w[units - 1] = 0;  // the padding
    RecordHeader h{0, static_cast<uint32_t>(groups()),
                   longKey ? kLongKey : static_cast<uint32_t>(size)};
    std::memcpy(w, &h, sizeof h);
    char* dst = reinterpret_cast<char*>(w) + sizeof h;
    if (longKey) {
      std::memcpy(dst, &size, 8);
      dst += 8;
    }
    if (size > 0) std::memcpy(dst, key, static_cast<size_t>(size));
    arena.commit(static_cast<size_t>(units));
    recordAt.push_back(static_cast<uint32_t>(at));
    return static_cast<uint32_t>(at);
  }

  void clearSlots(size_t n) {
    slots.resize(n);
    std::memset(static_cast<void*>(slots.data()), 0, n * sizeof(Slot));
    mask = n - 1;
  }

  // Puts a slot at the first free place from its home, as a table is
  // rebuilt (every key in it is a new one).
  void put(Slot s) {
    size_t i = homeOfTag(s.tag, mask);
    while (slots[i].tag != 0) {
      i = (i + 1) & mask;
      ++steps;
    }
    slots[i] = s;
  }
};

GroupIndex::GroupIndex() : GroupIndex(systemSeed) {}

GroupIndex::GroupIndex(SeedSource seeds)
    : seeds_(std::move(seeds)),
      seed_(seeds_()),
      parts_(new Partition[kPartitions]) {
  for (unsigned p = 0; p < kPartitions; ++p) {
    parts_[p].seed = seed_;
  }
}

GroupIndex::~GroupIndex() = default;

uint64_t GroupIndex::hashKey(uint64_t seed, const char* key, size_t size) {
  uint64_t h = seed ^ (size * kLengthMultiplier);
  size_t n = size;
  while (n >= 8) {
    h = mixWord(h ^ loadLittle8(key));
    key += 8;
    n -= 8;
  }
  if (n > 0) {
    // The last n bytes: from the key's last eight when it has eight, the
    // bytes before them shifted out.
    const uint64_t tail = size >= 8 ? loadLittle8(key + n - 8) >> (64 - 8 * n)
                                    : loadLittleShort(key, n);
    h = mixWord(h ^ tail ^ kTailMark);
  }
  return finalMix(h);
}

void GroupIndex::rebuild(Partition& part, bool grow) {
  if (!grow) {
    ++part.rebuilds;
    std::lock_guard<std::mutex> lock(seedMutex_);
    part.seed = seeds_();
  }
  if (part.rebuilds > kMaxRebuilds) {
    // The hash keeps failing whatever the seed: an ordered tree from now on.
    part.fellBack = true;
    part.tree =
        std::make_unique<std::map<std::string, uint32_t, std::less<>>>();
    for (uint32_t local = 0; local < part.groups(); ++local) {
      part.tree->emplace(std::string(part.keyOf(local)), part.recordAt[local]);
    }
    part.slots = BigArray<Slot>();
    part.mask = 0;
    return;
  }
  if (grow) {
    // Same seed, twice the slots: every slot moves to its home in the
    // larger table, found from its tag. The table grows where it is (fresh
    // memory is slow to come by); the slots wait in a copy kept per thread.
    static thread_local BigArray<Slot> old;
    old.resize(part.slots.size());
    std::copy(part.slots.begin(), part.slots.end(), old.begin());
    part.clearSlots(old.size() * 2);
    for (const Slot& s : old) {
      if (s.tag != 0) part.put(s);
    }
    return;
  }
  part.clearSlots(part.slots.size());
  for (uint32_t local = 0; local < part.groups(); ++local) {
    const uint32_t at = part.recordAt[local];
    const std::string_view k = part.keyAt(at);
    part.put(Slot{tagOf(hashKey(part.seed, k.data(), k.size())), at});
  }
}

uint32_t GroupIndex::findOrAdd(Partition& part, uint64_t hash,
                               const char* key, uint32_t size) {
  for (;;) {
    if (part.tree) {
      ++part.steps;
      const auto it = part.tree->find(std::string_view(key, size));
      if (it != part.tree->end()) return it->second;
      const uint32_t at = part.add(key, size);
      part.tree->emplace(std::string(key, size), at);
      return at;
    }
    const uint64_t h =
        part.seed == seed_ ? hash : hashKey(part.seed, key, size);
    const uint32_t tag = tagOf(h);
    size_t i = homeOfTag(tag, part.mask);
    size_t probes = 0;
    for (;;) {
      const Slot s = part.slots[i];
      if (s.tag == 0) break;
      if (s.tag == tag) {
        const RecordHeader* r = part.header(s.at);
        if (r->size == size &&
            sameKey(reinterpret_cast<const char*>(r + 1), key, size)) {
          part.steps += probes + 1;
          if (probes > kMaxProbe) rebuild(part, false);
          return s.at;
        }
      }
      i = (i + 1) & part.mask;
      ++probes;
    }
    part.steps += probes + 1;
    if (probes > kMaxProbe) {
      // A probe this long is all but impossible for keys that are not made
      // to collide: start over with another seed.
      rebuild(part, false);
      continue;
    }
    const uint32_t at = part.add(key, size);
    part.slots[i] = Slot{tag, at};
    if (part.groups() * 2 > part.slots.size()) rebuild(part, true);
    return at;
  }
}

void GroupIndex::resolve(unsigned p, KeyProbe* probes, size_t n) {
  std::lock_guard<std::mutex> lock(parts_[p].mutex);
  resolveHeld(p, probes, n);
}

void GroupIndex::resolveSorted(KeyProbe* probes, const uint32_t* start,
                               unsigned first) {
  KeyProbe* parts[kPartitions];
  uint32_t counts[kPartitions];
  for (unsigned p = 0; p < kPartitions; ++p) {
    parts[p] = probes + start[p];
    counts[p] = start[p + 1] - start[p];
  }
  resolveParts(parts, counts, first);
}

void GroupIndex::resolveParts(KeyProbe* const* parts, const uint32_t* counts,
                              unsigned first) {
  unsigned busy[kPartitions];
  unsigned busyCount = 0;
  for (unsigned i = 0; i < kPartitions; ++i) {
    const unsigned p = (first + i) % kPartitions;
    if (counts[p] == 0) continue;
    std::unique_lock<std::mutex> lock(parts_[p].mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      resolveHeld(p, parts[p], counts[p]);
    } else {
      busy[busyCount++] = p;
    }
  }
  for (unsigned i = 0; i < busyCount; ++i) {
    const unsigned p = busy[i];
    resolve(p, parts[p], counts[p]);
  }
}

void GroupIndex::resolveHeld(unsigned p, KeyProbe* probes, size_t n) {
  Partition& part = parts_[p];
  // A partition gets its table with its first keys: a run with few groups
  // never allocates most of them.
  if (part.slots.size() == 0 && !part.tree) part.clearSlots(kInitialSlots);
  // A probe costs a cache miss for its slot and one for its group's record
  // unless the partition is in the cache: both are fetched a few probes
  // ahead, so that several probes are on their way from memory at once.
  const bool ahead = !part.tree && part.seed == seed_;
  // The fetches are written out in the loops: a lambda holding only a
  // load and a prefetch counts to the compiler as a function without
  // effects, and its calls may be dropped.
  if (ahead) {
    for (size_t j = 0; j < std::min(n, kPrefetch); ++j) {
      __builtin_prefetch(&part.slots[homeOf(probes[j].hash, part.mask)]);
    }
  }
  for (size_t j = 0; j < n; ++j) {
    // A probe may rebuild the table with another seed, or give it up for
    // the tree (releasing the slots): fetch ahead only while it stays.
    if (!part.tree && part.seed == seed_) {
      if (j + kPrefetch < n) {
        const uint64_t hash = probes[j + kPrefetch].hash;
        __builtin_prefetch(&part.slots[homeOf(hash, part.mask)]);
      }
      if (j + kPrefetch / 2 < n) {
        const KeyProbe& q = probes[j + kPrefetch / 2];
        const Slot s = part.slots[homeOf(q.hash, part.mask)];
        if (s.tag == tagOf(q.hash) && s.at < part.arena.size()) {
          __builtin_prefetch(part.arena.data() + s.at);
        }
      }
    }
    KeyProbe& probe = probes[j];
    const uint32_t at = findOrAdd(part, probe.hash, probe.bytes(), probe.size);
    RecordHeader* const r = part.header(at);
    r->rows += probe.rows;
    probe.hash = (r->local << kPartitionBits) | p;
  }
}

namespace {

// Calls fn(p) for every partition p, on the workers of `pool` (if any).
template <typename Fn>
void eachPartition(WorkerPool* pool, const Fn& fn) {
  if (pool == nullptr) {
    for (unsigned p = 0; p < GroupIndex::kPartitions; ++p) fn(p);
    return;
  }
  TaskCounter tasks(GroupIndex::kPartitions);
  pool->runOn(GroupIndex::kPartitions, [&](unsigned) {
    size_t p;
    while (tasks.next(&p)) fn(static_cast<unsigned>(p));
  });
}

}  // namespace

size_t GroupIndex::finish(WorkerPool* pool) {
  eachPartition(pool, [this](unsigned p) {
    Partition& part = parts_[p];
    // The key order's records take the tables' pages (see addSpare).
    part.slots.giveToSpare();
    part.tree.reset();
  });
  size_t total = 0;
  for (unsigned p = 0; p < kPartitions; ++p) total += parts_[p].groups();
  return total;
}

void GroupIndex::release(WorkerPool* pool) {
  eachPartition(pool, [this](unsigned p) {
    Partition& part = parts_[p];
    part.slots = BigArray<Slot>();
    part.tree.reset();
    part.arena = BigArray<uint64_t>();
    part.recordAt = BigArray<uint32_t>();
  });
}

size_t GroupIndex::partitionGroups(unsigned p) const {
  return parts_[p].groups();
}

std::string_view GroupIndex::key(unsigned p, uint32_t local) const {
  return parts_[p].keyOf(local);
}

uint64_t GroupIndex::rows(unsigned p, uint32_t local) const {
  const Partition& part = parts_[p];
  return part.header(part.recordAt[local])->rows;
}

void GroupIndex::prefetchPlace(unsigned p, uint32_t local) const {
  __builtin_prefetch(parts_[p].recordAt.data() + local);
}

void GroupIndex::prefetch(unsigned p, uint32_t local) const {
  const Partition& part = parts_[p];
  __builtin_prefetch(part.arena.data() + part.recordAt[local]);
}

uint64_t GroupIndex::probeSteps() const {
  uint64_t steps = 0;
  for (unsigned p = 0; p < kPartitions; ++p) steps += parts_[p].steps;
  return steps;
}

int GroupIndex::rebuilds() const {
  int n = 0;
  for (unsigned p = 0; p < kPartitions; ++p) n += parts_[p].rebuilds;
  return n;
}

int GroupIndex::fallbacks() const {
  int n = 0;
  for (unsigned p = 0; p < kPartitions; ++p) n += parts_[p].fellBack ? 1 : 0;
  return n;
}

}  // namespace wp2d
