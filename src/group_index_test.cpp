#include "group_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loader.h"
#include "test_input.h"

namespace wp2d {
namespace {

// Resolves `keys` the way a reading thread does: one probe per key with
// `rows` rows, the probes sorted by partition and resolved together, from
// partition `first` on. Returns each key's group number.
std::vector<uint32_t> resolveAll(GroupIndex* index,
                                 const std::vector<std::string>& keys,
                                 uint32_t rows = 1, unsigned first = 0) {
  std::vector<KeyProbe> probes(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = keys[i];
    probes[i].hash = index->hash(k.data(), k.size());
    probes[i].setKey(k.data(), static_cast<uint32_t>(k.size()));
    probes[i].rows = rows;
  }
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return GroupIndex::partitionOf(probes[a].hash) <
           GroupIndex::partitionOf(probes[b].hash);
  });
  std::vector<KeyProbe> sorted;
  std::vector<uint32_t> start(GroupIndex::kPartitions + 1, 0);
  for (const size_t i : order) {
    sorted.push_back(probes[i]);
    ++start[GroupIndex::partitionOf(probes[i].hash) + 1];
  }
  for (unsigned p = 0; p < GroupIndex::kPartitions; ++p) {
    start[p + 1] += start[p];
  }
  index->resolveSorted(sorted.data(), start.data(), first);
  std::vector<uint32_t> groups(keys.size());
  for (size_t j = 0; j < order.size(); ++j) groups[order[j]] = sorted[j].group();
  return groups;
}

std::string keyOf(const GroupIndex& index, uint32_t group) {
  return std::string(index.key(group % GroupIndex::kPartitions,
                               group >> GroupIndex::kPartitionBits));
}

uint64_t rowsOf(const GroupIndex& index, uint32_t group) {
  return index.rows(group % GroupIndex::kPartitions,
                    group >> GroupIndex::kPartitionBits);
}

// Keys of every kind: short and long, sharing long prefixes, empty, with
// NUL and high bytes.
std::vector<std::string> manyKeys(size_t n) {
  std::vector<std::string> keys = {"", std::string(1, '\0'),
                                   std::string(2, '\0')};
  for (size_t i = 0; keys.size() < n; ++i) {
    std::string k = std::to_string(i * 7919);
    switch (i % 5) {
      case 0:
        break;
      case 1:
        k = "a rather long shared prefix of many keys/" + k;
        break;
      case 2:
        k = std::string("\xC3\xA9\0", 3) + k;
        break;
      case 3:
        k += std::string(i % 40, 'z');
        break;
      default:
        k = "0123456789abcdef" + k;  // differs after byte 16
        break;
    }
    keys.push_back(k);
  }
  return keys;
}

TEST(GroupIndex, EveryKeyIsOneStableGroupWithItsRowsCounted) {
  const std::vector<std::string> keys = manyKeys(50000);
  GroupIndex index;
  const std::vector<uint32_t> first = resolveAll(&index, keys, 1);
  // The same keys again, in another order and with more rows each.
  std::vector<std::string> reversed(keys.rbegin(), keys.rend());
  std::vector<uint32_t> again = resolveAll(&index, reversed, 2);
  std::reverse(again.begin(), again.end());
  EXPECT_EQ(again, first);
  EXPECT_EQ(std::set<uint32_t>(first.begin(), first.end()).size(), keys.size());
  EXPECT_EQ(index.finish(), keys.size());
  size_t total = 0;
  for (unsigned p = 0; p < GroupIndex::kPartitions; ++p) {
    total += index.partitionGroups(p);
  }
  EXPECT_EQ(total, keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const uint32_t g = first[i];
    ASSERT_EQ(
        g % GroupIndex::kPartitions,
        GroupIndex::partitionOf(index.hash(keys[i].data(), keys[i].size())));
    ASSERT_EQ(keyOf(index, g), keys[i]) << i;
    ASSERT_EQ(rowsOf(index, g), 3u) << i;
  }
  EXPECT_EQ(index.rebuilds(), 0);
  EXPECT_EQ(index.fallbacks(), 0);
}

TEST(GroupIndex, KeysOfSixteenMebibytes) {
  // From 2^24 - 1 bytes on, a key's length is kept beside it in the arena
  // instead of in its packed reference. The shorter key is a prefix of the
  // longer.
  const size_t kLong = (size_t{1} << 24) - 1;
  std::string bytes(kLong, 'q');
  bytes[kLong - 1] = 'x';
  const std::vector<std::string> keys = {"a", bytes.substr(0, kLong - 1), bytes,
                                         ""};
  GroupIndex index;
  const std::vector<uint32_t> groups = resolveAll(&index, keys, 1);
  EXPECT_EQ(resolveAll(&index, keys, 1), groups);
  EXPECT_EQ(index.finish(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_TRUE(keyOf(index, groups[i]) == keys[i]) << "key " << i;
    EXPECT_EQ(keyOf(index, groups[i]).size(), keys[i].size());
    EXPECT_EQ(rowsOf(index, groups[i]), 2u);
  }
}

TEST(GroupIndex, ThreadsResolvingOverlappingKeysShareTheGroups) {
  // Four threads, each resolving an overlapping range of keys three times
  // over: one group per key, every row counted once. Two threads start at
  // the same partition, so that one finds it held and comes back to it.
  const std::vector<std::string> keys = manyKeys(3500);
  constexpr int kThreads = 4;
  constexpr size_t kSpan = 2000, kStep = 500;
  constexpr int kRounds = 3;
  GroupIndex index;
  std::vector<std::vector<uint32_t>> found(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const auto from = keys.begin() + static_cast<ptrdiff_t>(t * kStep);
        const std::vector<std::string> mine(
            from, from + static_cast<ptrdiff_t>(kSpan));
        for (int round = 0; round < kRounds; ++round) {
          std::vector<uint32_t> groups =
              resolveAll(&index, mine, 1, static_cast<unsigned>(t / 2) * 5);
          if (round > 0 && groups != found[t]) groups.clear();  // unstable
          found[t] = std::move(groups);
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(index.finish(), keys.size());
  std::map<size_t, uint32_t> groupOfKey;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(found[t].size(), kSpan) << "thread " << t;
    for (size_t j = 0; j < kSpan; ++j) {
      const size_t k = static_cast<size_t>(t) * kStep + j;
      const auto [it, added] = groupOfKey.emplace(k, found[t][j]);
      ASSERT_EQ(it->second, found[t][j]) << "key " << k;
    }
  }
  for (const auto& [k, group] : groupOfKey) {
    ASSERT_EQ(keyOf(index, group), keys[k]);
    const uint64_t holders =
        static_cast<uint64_t>(std::min<size_t>(k / kStep, kThreads - 1) -
                              (k < kSpan ? 0 : (k - kSpan) / kStep + 1) + 1);
    ASSERT_EQ(rowsOf(index, group), kRounds * holders) << "key " << k;
  }
}

// ---------------------------------------------------------------------------
// Keys made to collide. For 8-byte keys the hash is a bijection of the key,
// so a key with any chosen hash can be computed: undo the final mix, then
// the word mix, then the seed and length. The constants are the hash's.

constexpr uint64_t kWordMultiplier = 0x9FB21C651E98DF25ull;
constexpr uint64_t kLengthMultiplier = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kFinalMultiplier1 = 0xFF51AFD7ED558CCDull;
constexpr uint64_t kFinalMultiplier2 = 0xC4CEB9FE1A85EC53ull;

// The multiplicative inverse of an odd number modulo 2^64 (Newton).
uint64_t inverseOf(uint64_t odd) {
  uint64_t x = odd;  // right in the lowest 3 bits
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}

// x from y = x ^ (x >> shift).
uint64_t undoXorShift(uint64_t y, unsigned shift) {
  uint64_t x = y;
  for (unsigned done = shift; done < 64; done += shift) x = y ^ (x >> shift);
  return x;
}

uint64_t undoFinalMix(uint64_t h) {
  uint64_t x = undoXorShift(h, 33);
  x *= inverseOf(kFinalMultiplier2);
  x = undoXorShift(x, 33);
  x *= inverseOf(kFinalMultiplier1);
  return undoXorShift(x, 33);
}

uint64_t undoMixWord(uint64_t y) {
  return undoXorShift(y, 29) * inverseOf(kWordMultiplier);
}

// The 8-byte key whose hash under `seed` is `hash`.
std::string keyWithHash(uint64_t seed, uint64_t hash) {
  const uint64_t word =
      undoMixWord(undoFinalMix(hash)) ^ seed ^ (8 * kLengthMultiplier);
  std::string key(8, '\0');
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(word >> (8 * i));
  return key;
}

constexpr uint64_t kSeed = 0x0123456789ABCDEFull;

// The hash by its definition, a byte at a time: the key's 8-byte words and
// then its last 1 to 7 bytes (marked), each as a little-endian number.
uint64_t referenceHash(uint64_t seed, const std::string& key) {
  const auto mix = [](uint64_t x) {
    x *= kWordMultiplier;
    return x ^ (x >> 29);
  };
  uint64_t h = seed ^ (key.size() * kLengthMultiplier);
  for (size_t at = 0; at < key.size(); at += 8) {
    const size_t n = std::min<size_t>(8, key.size() - at);
    uint64_t w = 0;
    for (size_t i = n; i > 0; --i) {
      w = (w << 8) | static_cast<unsigned char>(key[at + i - 1]);
    }
    h = mix(h ^ w ^ (n < 8 ? 0xC2B2AE3D27D4EB4Full : 0));
  }
  h ^= h >> 33;
  h *= kFinalMultiplier1;
  h ^= h >> 33;
  h *= kFinalMultiplier2;
  return h ^ (h >> 33);
}

TEST(GroupIndex, AKeyHashesByItsBytesAloneWhereverItLies) {
  // Keys of 0 to 40 bytes, each alone in a buffer of its size (the
  // sanitizer build checks that no byte around it is read).
  uint64_t state = 17;
  for (size_t size = 0; size <= 40; ++size) {
    for (int round = 0; round < 20; ++round) {
      std::string key(size, '\0');
      for (char& c : key) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        c = static_cast<char>(state >> 56);
      }
      const auto buffer = std::make_unique<char[]>(size);
      std::copy(key.begin(), key.end(), buffer.get());
      ASSERT_EQ(GroupIndex::hashKey(kSeed, buffer.get(), size),
                referenceHash(kSeed, key))
          << "a key of " << size << " bytes";
    }
  }
}

// `n` keys that fit in a line of text (no tab or line feed) whose hashes
// under kSeed fall in one partition and, in every table, in one slot with
// the same tag: only the hash bits below the tag differ.
std::vector<std::string> collidingKeys(size_t n) {
  std::vector<std::string> keys;
  for (uint64_t i = 1; keys.size() < n; ++i) {
    const uint64_t hash = (uint64_t{0x5A} << 56) |
                          (uint64_t{0x12345678} << 24) | (i & 0xFFFFFF);
    std::string key = keyWithHash(kSeed, hash);
    EXPECT_EQ(GroupIndex::hashKey(kSeed, key.data(), key.size()), hash);
    if (key.find_first_of("\t\n") == std::string::npos) {
      keys.push_back(std::move(key));
    }
  }
  return keys;
}

// `n` keys of 8 random bytes that fit in a line of text.
std::vector<std::string> ordinaryKeys(size_t n) {
  std::vector<std::string> keys;
  uint64_t state = 11;
  while (keys.size() < n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::string key(8, '\0');
    for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(state >> (8 * i));
    if (key.find_first_of("\t\n") == std::string::npos) {
      keys.push_back(std::move(key));
    }
  }
  return keys;
}

struct AttackResult {
  uint64_t steps = 0;
  int rebuilds = 0;
  int fallbacks = 0;
};

// Loads every key twice (each a row of its own, the second round after all
// of the first) on `threads` workers with the given seeds, and checks that
// each key came out as one group of two rows.
AttackResult loadKeys(const std::vector<std::string>& keys, unsigned threads,
                      GroupIndex::SeedSource seeds) {
  std::string text = "key\tvalue\n";
  for (int round = 0; round < 2; ++round) {
    for (const std::string& k : keys) text += k + "\tv\t1\n";
  }
  LoadedInput in;
  std::string err;
  const InputReader reader{test::readText(text, SIZE_MAX), size_t{16} << 10};
  WorkerPool* const pool = test::sharedPool(threads);
  EXPECT_TRUE(loadRows(reader, test::readOptions('\t', true), "in.tsv", pool,
                       &in, &err, std::move(seeds)))
      << err;
  const AttackResult result{in.index->probeSteps(), in.index->rebuilds(),
                            in.index->fallbacks()};
  orderGroups(pool, &in);
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(in.groups(), sorted.size());
  for (size_t r = 0; r < std::min(in.groups(), sorted.size()); ++r) {
    EXPECT_EQ(in.keyOfRank(r), sorted[r]) << "rank " << r;
    EXPECT_EQ(in.rowsOfRank(r), 2u) << "rank " << r;
  }
  return result;
}

TEST(GroupIndex, CollidingKeysCostAboutWhatOrdinaryOnesCost) {
  // Without the probe bound, 20000 keys in one slot would take some 10^8
  // probe steps; a fresh seed ends that after the first few dozen.
  constexpr size_t kKeys = 20000;
  const std::vector<std::string> colliding = collidingKeys(kKeys);
  const std::vector<std::string> ordinary = ordinaryKeys(kKeys);
  for (const unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    uint64_t next = kSeed;
    const auto freshSeeds = [&next] { return next++; };
    const AttackResult plain = loadKeys(ordinary, threads, freshSeeds);
    EXPECT_EQ(plain.rebuilds, 0);
    next = kSeed;
    const AttackResult attack = loadKeys(colliding, threads, freshSeeds);
    EXPECT_GE(attack.rebuilds, 1);
    EXPECT_EQ(attack.fallbacks, 0);
    EXPECT_LE(attack.steps, 2 * plain.steps)
        << "ordinary keys took " << plain.steps << " steps";
  }
}

TEST(GroupIndex, ASeedThatKeepsCollidingEndsInTheOrderedTree) {
  constexpr size_t kKeys = 20000;
  const std::vector<std::string> colliding = collidingKeys(kKeys);
  const std::vector<std::string> ordinary = ordinaryKeys(kKeys);
  for (const unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const auto sameSeed = [] { return kSeed; };
    const AttackResult plain = loadKeys(ordinary, threads, sameSeed);
    const AttackResult attack = loadKeys(colliding, threads, sameSeed);
    EXPECT_EQ(attack.fallbacks, 1);  // the one partition under attack
    EXPECT_GT(attack.rebuilds, GroupIndex::kMaxRebuilds);
    EXPECT_LE(attack.steps, 2 * plain.steps)
        << "ordinary keys took " << plain.steps << " steps";
  }
}

}  // namespace
}  // namespace wp2d
