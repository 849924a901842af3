#include "group_index.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace wp2d {
namespace {

// Eight bytes as a number whose lowest byte is the first, on any machine.
uint64_t loadLittle(const char* p, size_t n) {
  unsigned char b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(b, p, n);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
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
  uint32_t tag;    // hash bits 24..55 with the lowest bit set; 0 when empty
  uint32_t local;  // number within the partition
};

uint32_t tagOf(uint64_t hash) { return static_cast<uint32_t>(hash >> 24) | 1u; }

// A key's place in its partition's arena and its length, in one word: the
// length in the low 24 bits, or all ones there and the length in the eight
// arena bytes before the key.
constexpr uint64_t kSizeBits = 24;
constexpr uint64_t kLongKey = (uint64_t{1} << kSizeBits) - 1;

// Groups per partition: the group number keeps 32 - kPartitionBits bits.
constexpr size_t kMaxLocal = size_t{1} << (32 - GroupIndex::kPartitionBits);

constexpr size_t kInitialSlots = 16;

}  // namespace

struct GroupIndex::Partition {
  std::mutex mutex;
  uint64_t seed = 0;
  BigArray<Slot> slots;
  size_t mask = 0;
  BigArray<uint64_t> refs;  // per group: packed place and length
  BigArray<char> arena;
  BigArray<uint64_t> rows;  // per group: rows added
  std::unique_ptr<std::map<std::string, uint32_t, std::less<>>> tree;
  int rebuilds = 0;
  bool fellBack = false;
  uint64_t steps = 0;

  size_t groups() const { return refs.size(); }

  std::string_view keyOf(uint32_t local) const {
    const uint64_t ref = refs[local];
    const uint64_t at = ref >> kSizeBits;
    uint64_t size = ref & kLongKey;
    if (size == kLongKey) std::memcpy(&size, arena.data() + at - 8, 8);
    return std::string_view(arena.data() + at, size);
  }

  uint32_t add(const char* key, uint32_t size) {
    if (groups() >= kMaxLocal) {
      throw std::length_error("too many groups in one partition");
    }
    const auto local = static_cast<uint32_t>(groups());
    uint64_t sizeField = size;
    if (size >= kLongKey) {
      const uint64_t s = size;
      arena.append(reinterpret_cast<const char*>(&s), 8);
      sizeField = kLongKey;
    }
    refs.push_back((arena.size() << kSizeBits) | sizeField);
    arena.append(key, size);
    rows.push_back(0);
    return local;
  }

  void clearSlots(size_t n) {
    slots.resize(n);
    std::memset(static_cast<void*>(slots.data()), 0, n * sizeof(Slot));
    mask = n - 1;
  }
};

GroupIndex::GroupIndex() : GroupIndex(systemSeed) {}

GroupIndex::GroupIndex(SeedSource seeds)
    : seeds_(std::move(seeds)),
      seed_(seeds_()),
      parts_(new Partition[kPartitions]) {
  for (unsigned p = 0; p < kPartitions; ++p) {
    parts_[p].seed = seed_;
    parts_[p].clearSlots(kInitialSlots);
  }
}

GroupIndex::~GroupIndex() = default;

uint64_t GroupIndex::hashKey(uint64_t seed, const char* key, size_t size) {
  uint64_t h = seed ^ (size * kLengthMultiplier);
  size_t n = size;
  while (n >= 8) {
    h = mixWord(h ^ loadLittle(key, 8));
    key += 8;
    n -= 8;
  }
  if (n > 0) h = mixWord(h ^ loadLittle(key, n) ^ kTailMark);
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
      part.tree->emplace(std::string(part.keyOf(local)), local);
    }
    part.slots = BigArray<Slot>();
    part.mask = 0;
    return;
  }
  size_t size = part.slots.size();
  if (grow) size *= 2;
  part.clearSlots(size);
  for (uint32_t local = 0; local < part.groups(); ++local) {
    const std::string_view k = part.keyOf(local);
    const uint64_t h = hashKey(part.seed, k.data(), k.size());
    size_t i = static_cast<size_t>(h) & part.mask;
    while (part.slots[i].tag != 0) {
      i = (i + 1) & part.mask;
      ++part.steps;
    }
    part.slots[i] = Slot{tagOf(h), local};
  }
}

uint32_t GroupIndex::findOrAdd(Partition& part, uint64_t hash,
                               const char* key, uint32_t size) {
  for (;;) {
    if (part.tree) {
      ++part.steps;
      const auto it = part.tree->find(std::string_view(key, size));
      if (it != part.tree->end()) return it->second;
      const uint32_t local = part.add(key, size);
      part.tree->emplace(std::string(key, size), local);
      return local;
    }
    const uint64_t h =
        part.seed == seed_ ? hash : hashKey(part.seed, key, size);
    const uint32_t tag = tagOf(h);
    size_t i = static_cast<size_t>(h) & part.mask;
    size_t probes = 0;
    for (;;) {
      const Slot s = part.slots[i];
      if (s.tag == 0) break;
      if (s.tag == tag) {
        const std::string_view k = part.keyOf(s.local);
        if (k.size() == size && sameKey(k.data(), key, size)) {
          part.steps += probes + 1;
          if (probes > kMaxProbe) rebuild(part, false);
          return s.local;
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
    const uint32_t local = part.add(key, size);
    part.slots[i] = Slot{tag, local};
    if (part.groups() * 2 > part.slots.size()) rebuild(part, true);
    return local;
  }
}

void GroupIndex::resolve(unsigned p, KeyProbe* probes, size_t n) {
  Partition& part = parts_[p];
  std::lock_guard<std::mutex> lock(part.mutex);
  for (size_t j = 0; j < n; ++j) {
    KeyProbe& probe = probes[j];
    const uint32_t local = findOrAdd(part, probe.hash, probe.key, probe.size);
    part.rows[local] += probe.rows;
    probe.group = (local << kPartitionBits) | p;
  }
}

size_t GroupIndex::finish() {
  size_t total = 0;
  for (unsigned p = 0; p < kPartitions; ++p) {
    Partition& part = parts_[p];
    part.slots = BigArray<Slot>();
    part.tree.reset();
    total += part.groups();
  }
  return total;
}

size_t GroupIndex::partitionGroups(unsigned p) const {
  return parts_[p].groups();
}

std::string_view GroupIndex::key(unsigned p, uint32_t local) const {
  return parts_[p].keyOf(local);
}

uint64_t GroupIndex::rows(unsigned p, uint32_t local) const {
  return parts_[p].rows[local];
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
