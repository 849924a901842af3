#include "key_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "test_input.h"

namespace wp2d {
namespace {

using namespace std::string_literals;

TEST(BytesLess, UnsignedBytesAndPrefixesFirst) {
  const struct {
    std::string a, b;
    bool less;
  } cases[] = {
      {"", "", false},
      {"", "a", true},
      {"a", "", false},
      {"a", "a", false},
      {"a", "b", true},
      {"b", "a", false},
      {"a", "ab", true},
      {"ab", "a", false},
      {"B", "a", true},
      {"10", "9", true},
      {"z", "\x80", true},  // bytes from 0x80 on sort last
      {"\x7F", "\x80", true},
      {"\xC3\xA9", "\xC3\xA8", false},
      {"", "\0"s, true},  // NUL bytes count
      {"a", "a\0"s, true},
      {"a\0b"s, "a\0c"s, true},
      {"a\0"s, "a\x01", true},
      {"0123456789abcdef0", "0123456789abcdef1", true},
      {"0123456789abcdef", "0123456789abcdef\0"s, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytesLess(c.a, c.b), c.less)
        << testing::PrintToString(c.a) << " < " << testing::PrintToString(c.b);
  }
}

// Random keys of the given prefixes (each after `common`) and tails of up
// to maxTail bytes from an alphabet of NUL, 0x01, 'a', 0x7F, 0x80 and 0xFF,
// every key also with a NUL after it (where a zero-padded word could not
// tell), in random order.
std::vector<std::string> keysOf(size_t n, uint64_t seed,
                                const std::vector<std::string>& prefixes,
                                uint32_t maxTail,
                                const std::string& common = "") {
  uint64_t state = seed;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  const std::string alphabet =
      "\0\x01"
      "a\x7F\x80\xFF"s;
  std::set<std::string> keys;
  while (keys.size() < n) {
    std::string k = common + prefixes[next() % prefixes.size()];
    const uint32_t len = next() % (maxTail + 1);
    for (uint32_t i = 0; i < len; ++i) k += alphabet[next() % alphabet.size()];
    keys.insert(k);
    keys.insert(k + '\0');
  }
  std::vector<std::string> out(keys.begin(), keys.end());
  for (size_t i = out.size(); i > 1; --i) {
    std::swap(out[i - 1], out[next() % i]);
  }
  return out;
}

// Random keys built to defeat a comparison of the first 16 bytes: shared
// prefixes of up to 24 bytes, keys that are prefixes of others, NUL bytes,
// bytes from 0x80 up.
std::vector<std::string> trickyKeys(size_t n, uint64_t seed) {
  return keysOf(
      n, seed,
      {"", "shared-prefix-", "0123456789abcdef", "0123456789abcdef01234567"},
      8);
}

// Keys that share far more than 16 bytes: every key `common` first, then
// one of a few long prefixes (a site's address, a run of zeros, 100 letters
// alike) and a tail as in trickyKeys, so that ranges of keys agree beyond
// one window of 16 bytes and beyond several.
std::vector<std::string> deepKeys(size_t n, uint64_t seed,
                                  const std::string& common) {
  return keysOf(n, seed,
                {"", "https://shop.example.com/customers/",
                 "https://shop.example.com/customers/00000000000000000000",
                 std::string(100, 'q'), std::string(100, 'q') + '\0'},
                24, common);
}

// Keys that split off one at a time, each a byte longer than the one
// before ("b", "ab", "aab", ... and "", "a", "aa", ...): a radix sort that
// went a level deeper for every one of them would need a stack as deep.
std::vector<std::string> combKeys(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::string(i, 'a') + 'b');
    out.push_back(std::string(i, 'a'));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Names as exports write them: a shared word, some with a two-byte letter,
// then a number of varying width, so that the keys of a partition share
// their first bytes and part in the digits.
std::vector<std::string> numberedKeys(size_t n, uint64_t seed) {
  uint64_t state = seed;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  std::set<std::string> keys;
  while (keys.size() < n) {
    std::string k = next() % 10 == 0 ? "r\xC3\xA9gion_" : "region_";
    k += std::to_string(next() % (n * (1 + next() % 100)));
    keys.insert(k);
  }
  std::vector<std::string> out(keys.begin(), keys.end());
  for (size_t i = out.size(); i > 1; --i) {
    std::swap(out[i - 1], out[next() % i]);
  }
  return out;
}

TEST(GroupsInKeyOrder, MatchesASortByBytesLess) {
  // Small sets (one slice) and sets large enough for every worker to sort a
  // slice of its own before the merges, each partition's keys by their
  // bytes as far as they tell and by comparisons beyond.
  std::vector<std::vector<std::string>> sets;
  for (const size_t n : {size_t{1}, size_t{40}, size_t{3000}, size_t{40000}}) {
    sets.push_back(trickyKeys(n, n));
  }
  sets.push_back(numberedKeys(60000, 7));
  sets.push_back(deepKeys(40000, 3, ""));
  sets.push_back(
      deepKeys(20000, 4, "tenant/0042/customer-accounts/by-number/"));
  sets.push_back(combKeys(1500));
  // Keys whose first 16 bytes are all 0xFF, the last in the order: the
  // merge's window of a partition whose share is used up looks the same.
  sets.push_back(keysOf(
      40000, 5, {"", std::string(16, '\xFF'), std::string(24, '\xFF')}, 8));
  for (const std::vector<std::string>& keys : sets) {
    GroupIndex index;
    for (const std::string& k : keys) {
      KeyProbe probe{};
      probe.hash = index.hash(k.data(), k.size());
      probe.setKey(k.data(), static_cast<uint32_t>(k.size()));
      probe.rows = 1;
      index.resolve(GroupIndex::partitionOf(probe.hash), &probe, 1);
    }
    index.finish();
    std::vector<std::string> want = keys;
    std::sort(want.begin(), want.end(), bytesLess);
    for (const unsigned threads : {1u, 2u, 7u}) {
      SCOPED_TRACE(testing::Message()
                   << keys.size() << " keys, " << threads << " threads");
      BigArray<uint32_t> sizes;
      const BigArray<uint32_t> order =
          groupsInKeyOrder(index, test::sharedPool(threads), &sizes);
      ASSERT_EQ(order.size(), want.size());
      ASSERT_EQ(sizes.size(), want.size());
      for (size_t r = 0; r < order.size(); ++r) {
        const std::string_view key =
            index.key(order[r] % GroupIndex::kPartitions,
                      order[r] >> GroupIndex::kPartitionBits);
        ASSERT_EQ(key, want[r]) << "rank " << r;
        ASSERT_EQ(sizes[r], want[r].size()) << "rank " << r;
      }
    }
  }
}

TEST(GroupsInKeyOrder, NoGroups) {
  GroupIndex index;
  index.finish();
  for (const unsigned threads : {1u, 7u}) {
    EXPECT_TRUE(groupsInKeyOrder(index, test::sharedPool(threads)).empty());
  }
}

}  // namespace
}  // namespace wp2d
