/*
 * Runs input text through the scanner and compares the rows, headers and error messages that come
 * out with ones written by hand. The end-to-end tests pair each text with its expected result and
 * hand it to loadEveryWay(), so one table entry covers many chunk and thread layouts. One test
 * instead drives ChunkScanner directly on a shared RowStore and GroupIndex, because the chunk
 * offsets and group numbers it checks are internal; there flush() has to come before the groups
 * are read. The rest exercise ProbeBuffer and describeDelimiter() alone, without any input being
 * loaded.
 */
#include "row_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_input.h"

namespace wp2d {
namespace {

using test::Loaded;
using test::loadEveryWay;
using test::Row;

// The line, field and header rules, each text loaded by the real loading
// code in every layout (chunk sizes, read sizes, threads).
TEST(ChunkScanner, LinesFieldsAndHeaders) {
  // An absent header field is distinct from an empty one: "region\t\n" has no second field, as a
  // trailing delimiter starts none, while "r\t\tx\n" has a second field that is "".
  const std::optional<std::string> none;
  const struct {
    const char* name;
    // A std::string rather than a char pointer, so that a text can hold NUL bytes; those texts
    // pass their length explicitly (8 and 10 bytes). Some literals are split in two because an
    // escape would otherwise swallow the next character: "\0" before "1" would read as one octal
    // escape, and "\xBF" before "a" as one longer hex escape.
    std::string text;
    char delim;
    bool header;
    std::optional<std::string> dim1Header, dim2Header;
    // The rows expected, in file order. Their probability comes from the last field that is not
    // blank, even when that field is no number: 0.5 then "x" gives 0.0, while 0.5 then two spaces
    // stays 0.5. A number is read as far as it goes, so ".25x" gives 0.25 and "0,5" gives 0.
    std::vector<Row> rows;
  } cases[] = {
      {"empty file", "", '\t', true, none, none, {}},
      {"header only", "region\tproduct\n", '\t', true, "region", "product", {}},
      {"header only without line feed",
       "region\tproduct",
       '\t',
       true,
       "region",
       "product",
       {}},
      {"header takes the first line even when it holds data",
       "a\tb\t0.5\nc\td\t0.25\n",
       '\t',
       true,
       "a",
       "b",
       {{"c", "d", 0.25}}},
      {"no header", "a\tb\t0.5\n", '\t', false, none, none, {{"a", "b", 0.5}}},
      {"one-field header keeps the second default",
       "region\nr\tp\t1\n",
       '\t',
       true,
       "region",
       none,
       {{"r", "p", 1.0}}},
      {"header with a trailing delimiter has one field",
       "region\t\n",
       '\t',
       true,
       "region",
       none,
       {}},
      {"header of an empty first field",
       "\tp\nr\tq\t1\n",
       '\t',
       true,
       "",
       "p",
       {{"r", "q", 1.0}}},
      {"header with an empty second field",
       "r\t\tx\n",
       '\t',
       true,
       "r",
       "",
       {}},
      {"an empty first line is no header",
       "\nA\tx\t1\n",
       '\t',
       true,
       none,
       none,
       {{"A", "x", 1.0}}},
      {"header with three fields uses two",
       "x\ty\tz\n",
       '\t',
       true,
       "x",
       "y",
       {}},
      {"CR line ends stay data",
       "x\ty\r\na\tb\t0.5\r\n",
       '\t',
       true,
       "x",
       "y\r",
       {{"a", "b", 0.5}}},
      {"last line without line feed",
       "h1\th2\na\tb\t0.5",
       '\t',
       true,
       "h1",
       "h2",
       {{"a", "b", 0.5}}},
      {"empty dim2", "a\t\t0.5\n", '\t', false, none, none, {{"a", "", 0.5}}},
      {"empty dim1", "\tb\t0.5\n", '\t', false, none, none, {{"", "b", 0.5}}},
      {"trailing delimiter adds no field",
       "a\tb\t0.5\t\n",
       '\t',
       false,
       none,
       none,
       {{"a", "b", 0.5}}},
      {"the last field that yields a value decides",
       "a\tb\t0.5\t0.7\n",
       '\t',
       false,
       none,
       none,
       {{"a", "b", 0.7}}},
      {"a later field without a number gives 0",
       "a\tb\t0.5\tx\n",
       '\t',
       false,
       none,
       none,
       {{"a", "b", 0.0}}},
      {"a later field of blanks yields nothing",
       "a\tb\t0.5\t  \n",
       '\t',
       false,
       none,
       none,
       {{"a", "b", 0.5}}},
      {"numeric prefixes, signs and exponents",
       "a\tb\t0.5\r\na\tc\t.25x\na\td\t+1e-3\na\te\t0,5\na\tf\t-0\n",
       '\t',
       false,
       none,
       none,
       {{"a", "b", 0.5},
        {"a", "c", 0.25},
        {"a", "d", 1e-3},
        {"a", "e", 0.0},
        {"a", "f", -0.0}}},
      {"empty and CR-only lines are skipped",
       "h\tk\n\na\tb\t1\n\r\nc\td\t2\n",
       '\t',
       true,
       "h",
       "k",
       {{"a", "b", 1.0}, {"c", "d", 2.0}}},
      {"semicolon delimiter",
       "r;p\na;b;0.5\n",
       ';',
       true,
       "r",
       "p",
       {{"a", "b", 0.5}}},
      {"lone CR lines are skipped also with CR as the delimiter",
       "a\rb\r1\n\r\n\r\nc\rd\r2\n\r",
       '\r',
       false,
       none,
       none,
       {{"a", "b", 1.0}, {"c", "d", 2.0}}},
      {"an empty third field before a number",
       "a;b;;0.5\n",
       ';',
       false,
       none,
       none,
       {{"a", "b", 0.5}}},
      {"a byte-order mark is no part of the header",
       "\xEF\xBB\xBFr\tp\na\tb\t1\n",
       '\t',
       true,
       "r",
       "p",
       {{"a", "b", 1.0}}},
      {"a byte-order mark is no part of the first row's dim1",
       "\xEF\xBB\xBF"
       "a\tb\t1\n",
       '\t',
       false,
       none,
       none,
       {{"a", "b", 1.0}}},
      {"a byte-order mark before an empty first line",
       "\xEF\xBB\xBF\na\tb\t1\n",
       '\t',
       true,
       none,
       none,
       {{"a", "b", 1.0}}},
      {"a byte-order mark alone", "\xEF\xBB\xBF", '\t', true, none, none, {}},
      {"a byte-order mark later on is data",
       "\xEF\xBB\xBF"
       "a\tb\t1\n\xEF\xBB\xBF"
       "a\tc\t1\n",
       '\t',
       false,
       none,
       none,
       {{"a", "b", 1.0},
        {"\xEF\xBB\xBF"
         "a",
         "c", 1.0}}},
      {"quotes stay and do not protect the delimiter",
       "\"a\tb\"\tc\t0.5\n",
       '\t',
       false,
       none,
       none,
       {{"\"a", "b\"", 0.5}}},
      {"NUL bytes inside fields are data",
       std::string("a\0x\tb\t1\n", 8),
       '\t',
       false,
       none,
       none,
       {{std::string("a\0x", 3), "b", 1.0}}},
      {"NUL as the delimiter",
       std::string("r\0p\na\0b\0"
                   "1\n",
                   10),
       '\0',
       true,
       "r",
       "p",
       {{"a", "b", 1.0}}},
      {"interleaved groups keep their file order",
       "a\tx\t1\nb\ty\t2\na\tz\t3\n",
       '\t',
       false,
       none,
       none,
       {{"a", "x", 1.0}, {"b", "y", 2.0}, {"a", "z", 3.0}}},
      {"keys that differ only in length or late bytes",
       "ab\tx\t1\na\ty\t1\nab\tz\t1\n0123456789abcdefX\tv\t1\n"
       "0123456789abcdefY\tw\t1\n",
       '\t',
       false,
       none,
       none,
       {{"ab", "x", 1.0},
        {"a", "y", 1.0},
        {"ab", "z", 1.0},
        {"0123456789abcdefX", "v", 1.0},
        {"0123456789abcdefY", "w", 1.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Loaded p = loadEveryWay(c.text, test::readOptions(c.delim, c.header));
    // An ASSERT leaves the whole test function, so the first text that fails to load also ends the
    // cases after it; the comparisons below need a loaded result.
    ASSERT_TRUE(p.ok) << p.err;
    EXPECT_EQ(p.dim1Header, c.dim1Header);
    EXPECT_EQ(p.dim2Header, c.dim2Header);
    EXPECT_EQ(p.rows, c.rows);
  }
}

TEST(ChunkScanner, LinesLongerThanAnyChunk) {
  // Fields far longer than the chunks, skipped empty lines between rows of
  // one group, and lines that straddle the scanner's 64-byte blocks.
  const std::string longName(70000, 'n');
  // This dim2 is far beyond kLongDim2, so in a chunk kept by runs its one-byte size cannot hold
  // the length, and the end has to be found from the delimiter behind it.
  std::string text = "g\t" + longName + "\t0.25\n";
  std::vector<Row> want = {{"g", longName, 0.25}};
  for (int i = 0; i < 40; ++i) {
    // Lengths 0 to 39, one byte more each time, so that the line ends and delimiters shift against
    // any fixed block size. The first of them is an empty dim2 with probability 0.
    const std::string dim2(static_cast<size_t>(i), 'v');
    text += "g\t" + dim2 + "\t" + std::to_string(i) + "\n";
    want.push_back(Row{"g", dim2, static_cast<double>(i)});
    // Happens for i = 0, 7, 14, 21, 28 and 35. The two skipped lines must neither add a row nor
    // keep the rows around them from joining the same group.
    if (i % 7 == 0) text += "\n\r\n";
    // A 70001-byte dim1 in the middle of the "g" rows: it makes a second group and cuts the first
    // into two stretches, of 22 rows before it and 19 after.
    if (i == 20) {
      text += longName + "k\tx\t0.5\n";
      want.push_back(Row{longName + "k", "x", 0.5});
    }
  }
  const Loaded p = loadEveryWay(text, test::readOptions('\t', false));
  ASSERT_TRUE(p.ok) << p.err;
  EXPECT_EQ(p.rows, want);
  ASSERT_EQ(p.groups.size(), 2u);
  EXPECT_EQ(p.groups[1].first, longName + "k");
  // The long first row plus the 40 from the loop; the rows on both sides of the long key have to
  // be counted in one group.
  EXPECT_EQ(p.groups[0].second, 41u);
}

TEST(ChunkScanner, MalformedLinesAreRejectedWithTheirLineNumber) {
  // Holds neither the "Error: ..." prefix nor the delimiter's name, since both vary by case. Only
  // the one-field message names the delimiter and suggests -d; the two-field message ends without
  // it.
  const std::string oneField =
      "found 1 field, but a data line needs 3 (first dimension, second "
      "dimension, probability); the field delimiter is ";
  const std::string twoFields =
      "Error: in.tsv, line 1: found 2 fields, but a data line needs 3 (first "
      "dimension, second dimension, probability)";
  const std::string noProbability =
      "no probability: no field from the third on holds a number";
  const std::string negative =
      "the probability is negative; probabilities must be 0 or more";
  // Some cases turn on how fields are cut. With '\r' as delimiter, "\r\r\n" is not skipped as a
  // lone CR would be: it has two empty fields, the second delimiter starting no third. "a\tb\t\n"
  // likewise has two fields, but "a\tb\t\t\n" has an empty third one and so fails for want of a
  // probability. "-1e999" is beyond a double's range and must still count as negative.
  const struct {
    std::string text;
    char delim;
    bool header;
    std::string err;
  } cases[] = {
      {"h\tk\na\tb\t1\na b 1\n", '\t', true,
       "Error: in.tsv, line 3: " + oneField +
           "tab: if the file uses another, give it with -d"},
      {"a;b;1\n", ',', false,
       "Error: in.tsv, line 1: " + oneField +
           "',': if the file uses another, give it with -d"},
      {"a\tb\t1\n", '\0', false,
       "Error: in.tsv, line 1: " + oneField +
           "the NUL byte (an empty -d value): if the file uses another, give "
           "it with -d"},
      {"a b\n", ' ', false, twoFields},
      {"a\tb\t1\n", ' ', false,
       "Error: in.tsv, line 1: " + oneField +
           "space: if the file uses another, give it with -d"},
      {"a\tb\t1\n", '\x01', false,
       "Error: in.tsv, line 1: " + oneField +
           "byte 0x01: if the file uses another, give it with -d"},
      {"a\tb\t1\n", '\xE9', false,
       "Error: in.tsv, line 1: " + oneField +
           "byte 0xE9: if the file uses another, give it with -d"},
      {"a\tb\n", '\t', false, twoFields},
      {"a\tb\t\n", '\t', false, twoFields},
      {"a\t\n", '\t', false,
       "Error: in.tsv, line 1: " + oneField +
           "tab: if the file uses another, give it with -d"},
      {"a\tb", '\t', false, twoFields},
      {"\r\r\n", '\r', false, twoFields},
      {"h\tk\n\na\tb\t\t\n", '\t', true,
       "Error: in.tsv, line 3: " + noProbability},
      {"a\tb\t \t\r", '\t', false, "Error: in.tsv, line 1: " + noProbability},
      {"a;b;0.5\na;b;;\n", ';', false,
       "Error: in.tsv, line 2: " + noProbability},
      {"a,b,,,\n", ',', false, "Error: in.tsv, line 1: " + noProbability},
      {"h\tk\na\tb\t0.5\na\tc\t-0.5\n", '\t', true,
       "Error: in.tsv, line 3: " + negative},
      {"a\tb\t-1e-300\n", '\t', false, "Error: in.tsv, line 1: " + negative},
      {"a\tb\t-1e999\n", '\t', false, "Error: in.tsv, line 1: " + negative},
      // Only the line's final value counts.
      {"a\tb\t0.5\t-1\n", '\t', false, "Error: in.tsv, line 1: " + negative},
      {"a\tb\t-1\t \n", '\t', false, "Error: in.tsv, line 1: " + negative},
      // The first bad line wins, whatever chunk or thread finds a later one.
      {"a\tb\t1\n\nc\td\n\ne\n", '\t', false,
       "Error: in.tsv, line 3: found 2 fields, but a data line needs 3 (first "
       "dimension, second dimension, probability)"},
  };
  for (const auto& c : cases) {
    // PrintToString() writes tabs, CRs and NULs as escapes, which keeps the texts apart in a
    // failure message.
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Loaded p = loadEveryWay(c.text, test::readOptions(c.delim, c.header));
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.err, c.err);
  }
}

// The sign is judged once per line, on the value that remains after the last field: "-1" then
// "0.5" gives 0.5, and "-1" then "x" gives 0. Negative zero passes because it does not compare
// below 0.
TEST(ChunkScanner, ZeroAndValuesBeforeTheFinalOneMayBeNegative) {
  const Loaded p =
      loadEveryWay("a\tb\t-0\na\tc\t-1\t0.5\na\td\t-1\tx\na\te\t-0.0e5\n",
                   test::readOptions('\t', false));
  ASSERT_TRUE(p.ok) << p.err;
  EXPECT_EQ(p.rows, (std::vector<Row>{{"a", "b", -0.0},
                                      {"a", "c", 0.5},
                                      {"a", "d", 0.0},
                                      {"a", "e", -0.0}}));
}

TEST(ChunkScanner, LineNumbersCountAcrossChunks) {
  // A bad line far into the file, after empty lines, CR-only lines and a
  // header: its number counts every line before it, in every chunk.
  std::string text = "r\tp\n";
  for (int i = 0; i < 60; ++i) {
    text += i % 5 == 0 ? "\n" : i % 7 == 0 ? "\r\n" : "g\tv\t0.1\n";
  }
  text += "g\tv\n";  // line 62
  text += "g\n";     // line 63, also bad
  const Loaded p = loadEveryWay(text, test::readOptions('\t', true));
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.err,
            "Error: in.tsv, line 62: found 2 fields, but a data line needs 3 "
            "(first dimension, second dimension, probability)");
}

TEST(ChunkScanner, ChunkResultsStandInTheStoreChunkAfterChunk) {
  // Three chunks scanned into one store: each knows where its rows and dim2
  // texts begin there, and counts its own lines; a bad line's number is
  // counted within its chunk.
  GroupIndex index;
  RowStore store;
  // There is only one store; 3 is just a recognisable id that has to come back in
  // ChunkRows::store.
  ChunkScanner scanner(test::readOptions(';', true), &index, &store, 3);
  const std::string first = "r;p\nA;x;0.5\n\nB;yy;0.25\n";
  const std::string second = "A;zzz;1\n";
  const std::string third = "C;w;1\nC;w\n";
  ChunkRows a, b, c;
  // Only the first chunk is scanned with `first` set, so only there does the header rule apply;
  // "A;zzz;1" in the next one is a row.
  scanner.scan(first.data(), first.size(), true, &a);
  scanner.scan(second.data(), second.size(), false, &b);
  // Until a flush or a full batch, the rows' keys merely wait as probes, and store.group has no
  // entries for them. The third chunk is scanned after this, so its groups stay unresolved and
  // play no part in the checks below.
  scanner.flush();  // the groups of every row so far
  scanner.scan(third.data(), third.size(), false, &c);

  EXPECT_EQ(a.store, 3u);
  EXPECT_EQ(a.firstRow, 0u);
  EXPECT_EQ(a.rows, 2u);
  EXPECT_EQ(a.lines, 4u);
  EXPECT_EQ(a.dim2Begin, 0u);
  EXPECT_EQ(a.dim1Header, "r");
  EXPECT_EQ(a.dim2Header, "p");
  EXPECT_FALSE(a.failed);

  EXPECT_EQ(b.firstRow, 2u);
  EXPECT_EQ(b.rows, 1u);
  EXPECT_EQ(b.lines, 1u);
  EXPECT_EQ(b.dim2Begin, 5u);  // "x;" and "yy;"
  EXPECT_FALSE(b.dim1Header.has_value());
  EXPECT_FALSE(b.failed);

  EXPECT_TRUE(c.failed);
  EXPECT_EQ(c.failLine, 2u);
  EXPECT_EQ(c.failWhat,
            "found 2 fields, but a data line needs 3 (first dimension, second "
            "dimension, probability)");

  // At least 3 rather than exactly 3: the failing chunk has a good line before its bad one, and
  // what a failed chunk leaves in the store is not fixed.
  ASSERT_GE(store.prob.size(), 3u);
  // Groups stand one per row here because no two neighbouring rows share a key within a chunk; a
  // chunk kept by runs would put them in store.runs instead.
  ASSERT_GE(store.group.size(), 3u);
  EXPECT_EQ(store.prob[0], 0.5);
  EXPECT_EQ(store.prob[1], 0.25);
  EXPECT_EQ(store.prob[2], 1.0);
  // The pointer leads into the chunk's texts, which are not NUL-terminated, so the length is
  // given; the fourth byte checks that the delimiter is kept behind the dim2.
  EXPECT_EQ(std::string(rowDim2s(store, b)[0], 4), "zzz;");
  EXPECT_EQ(store.group[0], store.group[2]);  // both A
  EXPECT_NE(store.group[0], store.group[1]);
  index.finish();
  // A group number packs two parts: the partition in its low kPartitionBits bits and the group's
  // number within that partition above them. The modulo and the shift below take them apart.
  const uint32_t g = store.group[0];
  EXPECT_EQ(
      index.key(g % GroupIndex::kPartitions, g >> GroupIndex::kPartitionBits),
      "A");
  // One row of "A" from each of the first two chunks.
  EXPECT_EQ(
      index.rows(g % GroupIndex::kPartitions, g >> GroupIndex::kPartitionBits),
      2u);
}

TEST(ProbeBuffer, KeepsRowOrderAcrossPartitions) {
  // Probes of every partition in a mixed order, some with long keys: each
  // partition's stand together in the order pushed, and the jth probe in
  // row order is the jth pushed, split or not, with its key and rows.
  const std::string longKey(40, 'k');
  for (const bool split : {true, false}) {
    SCOPED_TRACE(split ? "split" : "unsplit");
    ProbeBuffer buffer(split);
    // The second round fills the same buffer again, which shows that clear() leaves no old probes,
    // places or counts behind.
    for (int round = 0; round < 2; ++round) {
      std::vector<uint64_t> hashes;
      for (unsigned i = 0; i < 3 * ProbeBuffer::kParts; ++i) {
        // Scatters consecutive probes over the partitions: before the modulo, i = 0, 1, 2, 3 give
        // 0, 12, 19, 21.
        const uint64_t part = (i * 7 + (i % 3 == 0 ? 0 : 5)) % ProbeBuffer::kParts;
        // The partition goes into the top bits, where partitionOf() reads it, and i into the low
        // ones, where it records the order of pushing.
        hashes.push_back((part << (64 - GroupIndex::kPartitionBits)) | i);
      }
      size_t longOnes = 0;
      std::vector<std::string> keys;  // a long key is read where it lies
      // With room for all keys up front, push_back() never moves the strings, and the bytes that
      // long-key probes point at stay where they are.
      keys.reserve(hashes.size());
      for (size_t j = 0; j < hashes.size(); ++j) {
        const bool isLong = j % 5 == 0;
        longOnes += isLong;
        // Short keys all differ, so a probe found at the wrong place shows up by its key. The long
        // ones are identical and are told apart by hash and row count.
        keys.push_back(isLong ? longKey : std::to_string(1000 + j));
        const std::string& key = keys.back();
        uint32_t* rows = buffer.push(hashes[j], key.data(),
                                     static_cast<uint32_t>(key.size()), 1);
        // Uses the returned pointer before the next push, which may invalidate it. Probe 6, for
        // instance, starts at 1 row and gains 6 % 4 = 2, making 3.
        for (size_t r = 0; r < j % 4; ++r) ++*rows;
      }
      ASSERT_EQ(buffer.size(), hashes.size());
      EXPECT_EQ(buffer.longKeys(), longOnes);
      for (size_t j = 0; j < hashes.size(); ++j) {
        EXPECT_EQ(buffer[j].hash, hashes[j]) << j;
        EXPECT_EQ(buffer[j].rows, j % 4 + 1) << j;
        EXPECT_EQ(std::string_view(buffer[j].bytes(), buffer[j].size),
                  keys[j])
            << j;
      }
      size_t total = 0;
      for (unsigned p = 0; p < ProbeBuffer::kParts; ++p) {
        const BigArray<KeyProbe>& part = buffer.part(p);
        total += part.size();
        uint32_t last = 0;  // the order pushed: the low bits of the hashes
        for (const KeyProbe& q : part) {
          if (split) {
            EXPECT_EQ(GroupIndex::partitionOf(q.hash), p);
          }
          // The first probe of a part is exempt: the one with i = 0 has low bits 0, which are not
          // greater than the initial `last`.
          EXPECT_TRUE(&q == part.begin() || uint32_t(q.hash) > last);
          last = uint32_t(q.hash);
        }
        // Unsplit, everything belongs in part(0), whatever partition the hash names.
        if (!split && p > 0) {
          EXPECT_EQ(part.size(), 0u);
        }
      }
      // Together with the order checks above, this shows that no probe was lost or stored twice
      // across the parts.
      EXPECT_EQ(total, hashes.size());
      buffer.clear();
      EXPECT_EQ(buffer.size(), 0u);
      EXPECT_EQ(buffer.longKeys(), 0u);
    }
  }
}

TEST(DescribeDelimiter, NamesEveryKindOfByte) {
  // Covers the edges of the range that is shown in quotes: '!' and '~' are its ends, 0x1F and 0x7F
  // lie just outside, and space has a name of its own. 0xFF is negative where char is signed and
  // must still print as two hex digits.
  const struct {
    char delim;
    const char* want;
  } cases[] = {
      {'\t', "tab"},
      {' ', "space"},
      {'\0', "the NUL byte (an empty -d value)"},
      {';', "';'"},
      {'!', "'!'"},
      {'~', "'~'"},
      {'\x7F', "byte 0x7F"},
      {'\n', "byte 0x0A"},
      {'\x1F', "byte 0x1F"},
      {'\xFF', "byte 0xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describeDelimiter(c.delim), c.want);
  }
}

}  // namespace
}  // namespace wp2d
