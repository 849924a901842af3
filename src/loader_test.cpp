#include "loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_input.h"

namespace wp2d {
namespace {

using test::Loaded;
using test::loadEveryWay;
using test::Row;

std::string encodingError(const std::string& encoding) {
  return "Error: in.tsv starts with a " + encoding +
         " byte-order mark; the input file must be UTF-8 (convert it, for "
         "example with iconv -f " +
         encoding + " -t UTF-8)";
}

const char kCrOnly[] =
    "Error: in.tsv: its lines end in a carriage return alone (no line feed "
    "anywhere); lines must end in a line feed (LF or CR LF)";

TEST(LoadRows, WholeFileProblemsComeBeforeAnyLine) {
  const struct {
    const char* name;
    std::string text;
    char delim;
    std::string err;
  } cases[] = {
      {"UTF-16 little-endian",
       std::string("\xFF\xFEr\0\t\0p\0\n\0A\0\t\0x\0\t\0"
                   "1\0\n\0",
                   22),
       '\t', encodingError("UTF-16")},
      {"UTF-16 big-endian", std::string("\xFE\xFF\0r\0\t\0p\0\n", 10), '\t',
       encodingError("UTF-16")},
      {"UTF-16 mark alone", "\xFF\xFE", '\t', encodingError("UTF-16")},
      {"UTF-32 little-endian", std::string("\xFF\xFE\0\0r\0\0\0\n\0\0\0", 12),
       '\t', encodingError("UTF-32")},
      {"UTF-32 big-endian", std::string("\0\0\xFE\xFF\0\0\0r\0\0\0\n", 12),
       '\t', encodingError("UTF-32")},
      {"UTF-16 before a bad line further on",
       std::string("\xFF\xFEr\tp\nA\tx\t1\nbad\n"), '\t',
       encodingError("UTF-16")},
      {"carriage returns alone", "r\tp\rA\tx\t1\rB\ty\t1\r", '\t', kCrOnly},
      {"carriage returns alone, no final one", "r\tp\rA\tx\t1\rB\ty\t1", ';',
       kCrOnly},
      {"carriage returns alone after a byte-order mark",
       "\xEF\xBB\xBFr\tp\rA\tx\t1\r", '\t', kCrOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool header : {true, false}) {
      const Loaded p = loadEveryWay(c.text, test::readOptions(c.delim, header));
      EXPECT_FALSE(p.ok);
      EXPECT_EQ(p.err, c.err);
    }
  }
}

TEST(LoadRows, CarriageReturnsAreDataWhereALineFeedIsSomewhere) {
  const struct {
    const char* name;
    std::string text;
    char delim;
    std::vector<Row> rows;
  } cases[] = {
      {"one carriage return ends no line",
       "A\tx\t1\r",
       '\t',
       {{"A", "x", 1.0}}},
      {"a line feed anywhere", "A\tx\t1\rB\ty\t0.5\n", '\t', {{"A", "x", 0.5}}},
      {"carriage returns as the delimiter",
       "A\rx\r1\rB\ry\r0.5",
       '\r',
       {{"A", "x", 0.5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Loaded p = loadEveryWay(c.text, test::readOptions(c.delim, false));
    ASSERT_TRUE(p.ok) << p.err;
    EXPECT_EQ(p.rows, c.rows);
  }
}

TEST(LoadRows, AReadErrorAfterWholeLines) {
  // Line 3 is bad and ends at offset 17. A read that fails after it was
  // read whole lets it be reported; one that fails earlier is reported
  // itself, whatever whole lines came before.
  const std::string text = "r\tp\nA\tx\t1\nB\ty\nC\tz\t1\n";
  const size_t badLineEnd = text.find("B\ty\n") + 3;
  const std::string readError =
      "Error: reading the input file in.tsv failed: Input/output error";
  for (size_t failAt = 0; failAt <= text.size(); ++failAt) {
    SCOPED_TRACE(failAt);
    const Loaded p = loadEveryWay(text, test::readOptions('\t', true), failAt);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.err, failAt > badLineEnd
                         ? "Error: in.tsv, line 3: found 2 fields, but a data "
                           "line needs 3 (first dimension, second dimension, "
                           "probability)"
                         : readError);
  }
  // Without a bad line the read error is reported even after the last byte.
  const std::string good = "r\tp\nA\tx\t1\nC\tz\t1\n";
  for (size_t failAt = 0; failAt <= good.size(); ++failAt) {
    SCOPED_TRACE(failAt);
    const Loaded p = loadEveryWay(good, test::readOptions('\t', true), failAt);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.err, readError);
  }
}

TEST(LoadRows, ManyGroupsAndRowsInAnyOrder) {
  // 2000 rows of 500 groups in a scrambled order: every row comes back in
  // file order with its group, and every group with its row count.
  std::string text = "key\tvalue\n";
  std::vector<Row> want;
  std::vector<uint64_t> counts(500, 0);
  for (uint32_t i = 0; i < 2000; ++i) {
    const uint32_t g = (i * 2654435761u) % 500;
    // (Appended, not "k" + ...: GCC 12 warns wrongly about that form.)
    std::string key = "k", dim2 = "v";
    key += std::to_string(g);
    dim2 += std::to_string(i);
    text += key + "\t" + dim2 + "\t0." + std::to_string(i % 10) + "\n";
    want.push_back(Row{key, dim2, (i % 10) / 10.0});
    ++counts[g];
  }
  const Loaded p = loadEveryWay(text, test::readOptions('\t', true));
  ASSERT_TRUE(p.ok) << p.err;
  EXPECT_EQ(p.dim1Header, "key");
  EXPECT_EQ(p.rows, want);
  ASSERT_EQ(p.groups.size(), 500u);
  for (const auto& [key, rows] : p.groups) {
    EXPECT_EQ(rows, counts[std::stoul(key.substr(1))]) << key;
  }
}

TEST(LoadRows, SeedsComeFromTheGivenSource) {
  int calls = 0;
  LoadedInput in;
  std::string err;
  const std::string text = "A\tx\t1\nB\ty\t1\nA\tz\t1\n";
  const InputReader reader{test::readText(text, SIZE_MAX), 1 << 20};
  ASSERT_TRUE(loadRows(reader, test::readOptions('\t', false), "in.tsv",
                       test::sharedPool(2), &in, &err,
                       [&calls] {
                         ++calls;
                         return uint64_t{12345};
                       }))
      << err;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(in.index->hash("A", 1), GroupIndex::hashKey(12345, "A", 1));
  EXPECT_EQ(in.rows, 3u);
}

TEST(OrderGroups, RanksFollowUnsignedBytesWithPrefixesFirst) {
  const Loaded p = loadEveryWay(
      "B\tx\t1\na\tx\t1\nab\tx\t1\n10\tx\t1\n9\tx\t1\n\xC3\xA9\tx\t1\n"
      "a\ty\t1\n\tx\t1\n",
      test::readOptions('\t', false));
  ASSERT_TRUE(p.ok) << p.err;
  std::vector<std::pair<std::string, uint64_t>> want = {
      {"", 1},  {"10", 1}, {"9", 1},       {"B", 1},
      {"a", 2}, {"ab", 1}, {"\xC3\xA9", 1}};
  EXPECT_EQ(p.groups, want);
}

TEST(ChunkSizeFor, EveryWorkerGetsSeveralChunksWithinFixedBounds) {
  // Checked as properties, so that the bounds may be tuned: a stream of
  // unknown size gets the largest chunks; every size lies between those of
  // a tiny file and of a stream; sizes grow with the file and shrink with
  // the workers; and chunks above the smallest size leave each worker
  // several (8) of a file.
  const size_t smallest = chunkSizeFor(1, 1);
  const size_t largest = chunkSizeFor(0, 1);
  EXPECT_GT(smallest, 0u);
  EXPECT_LT(smallest, largest);
  for (const unsigned workers : {1u, 2u, 7u, 64u, 1024u}) {
    EXPECT_EQ(chunkSizeFor(0, workers), largest);
    size_t previous = smallest;
    for (uint64_t size = 1; size < (uint64_t{1} << 45); size = size * 3 + 1) {
      SCOPED_TRACE(testing::Message()
                   << size << " bytes, " << workers << " workers");
      const size_t chunk = chunkSizeFor(size, workers);
      EXPECT_GE(chunk, smallest);
      EXPECT_LE(chunk, largest);
      EXPECT_GE(chunk, previous);
      EXPECT_LE(chunk, chunkSizeFor(size, workers == 1 ? 1 : workers - 1));
      if (chunk > smallest) {
        EXPECT_GE(size / chunk, uint64_t{8} * workers);
      }
      previous = chunk;
    }
  }
}

}  // namespace
}  // namespace wp2d
