/*
 * These tests drive row routing in one process, with plain strings standing in for the input and
 * the messages. The first ones take the steps singly: byte shares, line starts, sampled keys
 * turned into splitters, and the owner of a key. routeAndCollect() then chains scanner, router,
 * collector and group ordering, with three simulated senders, and the test that calls it compares
 * the outcome with rows recorded while the text was built. The random inputs use fixed seeds, so a
 * failure repeats. The last test feeds the collector hand-built bytes, whole and damaged.
 */
#include "row_routing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "key_order.h"
#include "parallel.h"

namespace wp2d {
namespace {

// The reader keeps a reference to `text`, so the string must outlive it. A read at or past the end
// succeeds with *got 0, which is how the end of the input is signalled.
ReadAtFn readFrom(const std::string& text) {
  return [&text](char* buf, size_t size, uint64_t offset, size_t* got,
                 std::string*) {
    *got = offset >= text.size() ? 0
                                 : std::min<size_t>(size, text.size() - offset);
    std::memcpy(buf, text.data() + offset, *got);
    return true;
  };
}

TEST(RowRouting, NominalSharesCoverTheInputInOrder) {
  // Sizes 0 and 1 leave some processes with an empty share, and 2^40 does not fit in 32 bits.
  for (const uint64_t size : {0ull, 1ull, 7ull, 1000ull, 1ull << 40}) {
    for (unsigned ranks = 1; ranks <= 9; ++ranks) {
      uint64_t expectBegin = 0;
      for (unsigned r = 0; r < ranks; ++r) {
        uint64_t begin, end;
        nominalShare(size, r, ranks, &begin, &end);
        EXPECT_EQ(begin, expectBegin) << size << " " << ranks << " " << r;
        // The two bounds let shares differ by one byte at most: 7 bytes over 3 processes are cut
        // into 3, 2 and 2.
        EXPECT_LE(end - begin, size / ranks + 1);
        EXPECT_GE(end - begin, size / ranks);
        expectBegin = end;
      }
      EXPECT_EQ(expectBegin, size);
    }
  }
}

TEST(RowRouting, LineStartFromFindsTheNextLineStart) {
  // The lines start at 0, 3, 6 and 7, and the text is 9 bytes long. Offset 3 is itself a line
  // start, found through the line feed at 2; offset 4 moves on to 6. From 8 on no line feed is
  // left, so the answer is the size, also for offset 12 beyond the end.
  const std::string text = "ab\ncd\n\nef";
  const struct {
    uint64_t offset, start;
  } cases[] = {{0, 0}, {1, 3}, {2, 3}, {3, 3}, {4, 6},
               {6, 6}, {7, 7}, {8, 9}, {9, 9}, {12, 9}};
  for (const auto& c : cases) {
    uint64_t start = 99;
    std::string err;
    ASSERT_TRUE(
        lineStartFrom(readFrom(text), c.offset, text.size(), &start, &err));
    EXPECT_EQ(start, c.start) << "offset " << c.offset;
  }
  // A line longer than a read block.
  const std::string longLine = "x\n" + std::string(200000, 'y') + "\nz\n";
  uint64_t start = 0;
  std::string err;
  ASSERT_TRUE(
      lineStartFrom(readFrom(longLine), 5, longLine.size(), &start, &err));
  // Two bytes of "x\n" and 200000 of 'y' put the line feed at 200002, so the next line starts one
  // later.
  EXPECT_EQ(start, 200003u);
  // A failed read is reported.
  const ReadAtFn failing = [](char*, size_t, uint64_t, size_t*,
                              std::string* e) {
    *e = "Input/output error";
    return false;
  };
  EXPECT_FALSE(lineStartFrom(failing, 5, 100, &start, &err));
  EXPECT_EQ(err, "Input/output error");
}

// Every line belongs to exactly one process, whatever the number of
// processes: the ranges from each process's line start to the next one's
// cover the input and start at line starts.
TEST(RowRouting, SharesCutAtLineStartsOwnEveryLineOnce) {
  std::mt19937_64 rng(7);
  std::string text;
  for (int i = 0; i < 300; ++i) {
    // Lengths may be 0, which gives empty lines, and about one line in five may reach 299 bytes,
    // so that with many processes a line can span a whole share.
    text += std::string(rng() % 5 == 0 ? rng() % 300 : rng() % 12, 'a');
    text += '\n';
  }
  text += "last";  // without a line feed
  std::vector<uint64_t> lineStarts = {0};
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '\n') lineStarts.push_back(i + 1);
  }
  for (unsigned ranks = 1; ranks <= 40; ++ranks) {
    std::vector<uint64_t> starts;
    // One extra round, r == ranks, takes the end of the last share instead of a begin. It supplies
    // the closing bound, so that process r owns [starts[r], starts[r + 1]) for the last process
    // too.
    for (unsigned r = 0; r <= ranks; ++r) {
      uint64_t begin, end, start;
      nominalShare(text.size(), r == ranks ? r - 1 : r, ranks, &begin, &end);
      std::string err;
      ASSERT_TRUE(lineStartFrom(readFrom(text), r == ranks ? end : begin,
                                text.size(), &start, &err));
      starts.push_back(start);
    }
    EXPECT_EQ(starts.front(), 0u);
    EXPECT_EQ(starts.back(), text.size());
    size_t owned = 0;
    for (unsigned r = 0; r < ranks; ++r) {
      ASSERT_LE(starts[r], starts[r + 1]);
      for (const uint64_t s : lineStarts) {
        // The ranges are half-open and do not overlap, so a line start on a boundary counts for
        // the later process alone. A gap would make the total too small.
        if (s >= starts[r] && s < starts[r + 1]) ++owned;
      }
    }
    EXPECT_EQ(owned, lineStarts.size()) << ranks << " processes";
  }
}

TEST(RowRouting, SplittersCutTheSampledWeightEvenly) {
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back(std::to_string(1000 + i));
  for (std::string& n : names) n.insert(0, 1, 'k');
  // The views point into `names`, so they are taken after the last change to those strings.
  std::vector<std::string_view> keys(names.begin(), names.end());
  const std::vector<KeySample> samples = pickSamples(keys, 10, 1000);
  ASSERT_EQ(samples.size(), 10u);
  // 100 keys in 10 stretches of 10 give the key at place 5 of each stretch: k1005, k1015 and so on
  // to k1095. The 1000 rows split into weights of 100.
  EXPECT_EQ(samples[0].key, "k1005");
  EXPECT_EQ(samples[9].key, "k1095");
  for (const KeySample& s : samples) EXPECT_EQ(s.weight, 100u);

  // Through bytes and back.
  std::string bytes;
  appendSamples(samples, &bytes);
  std::vector<KeySample> read;
  ASSERT_TRUE(readSamples(bytes, &read));
  ASSERT_EQ(read.size(), samples.size());
  EXPECT_EQ(read[3].key, samples[3].key);
  // With its last byte gone, the final sample is incomplete and the whole text must be refused.
  EXPECT_FALSE(readSamples(bytes.substr(0, bytes.size() - 1), &read));

  // The total weight is 1000. Half of it, 500, is reached at the fifth sample, k1045; for five
  // parts the marks 200, 400, 600 and 800 fall on the second, fourth, sixth and eighth samples.
  EXPECT_EQ(chooseSplitters(samples, 2), std::vector<std::string>({"k1045"}));
  EXPECT_EQ(chooseSplitters(samples, 5),
            std::vector<std::string>({"k1015", "k1035", "k1055", "k1075"}));
  // More processes than samples: some own no key.
  const std::vector<std::string> many = chooseSplitters(samples, 30);
  EXPECT_EQ(many.size(), 29u);
  EXPECT_TRUE(std::is_sorted(many.begin(), many.end(),
                             [](const std::string& a, const std::string& b) {
                               return bytesLess(a, b);
                             }));
  EXPECT_EQ(chooseSplitters({}, 3), std::vector<std::string>({"", ""}));
  EXPECT_TRUE(chooseSplitters(samples, 1).empty());
}

TEST(RowRouting, OwnerIsTheNumberOfSplittersAtOrBelowTheKey) {
  // Keys compare as unsigned bytes, so "\xC3\xB6" comes after "zebra". A key equal to a splitter
  // belongs to the process above it: "b" goes to 1 and "b\x01" to 2.
  const std::vector<std::string> splitters = {"b", "b\x01", "\xC3\xB6"};
  const struct {
    std::string key;
    unsigned owner;
  } cases[] = {{"", 0},      {"a", 0},        {"azzz", 0},
               {"b", 1},     {"b\x00", 1},    {"b\x01", 2},
               {"zebra", 2}, {"\xC3\xB6", 3}, {"\xC3\xB6stra", 3},
               {"\xFF", 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(ownerOf(c.key, splitters), c.owner) << c.key;
  }
  EXPECT_EQ(ownerOf("anything", {}), 0u);
  // An empty splitter is at or below any key, so both count and the last process owns everything.
  EXPECT_EQ(ownerOf("anything", {"", ""}), 2u);
}

struct Row {
  std::string dim2;
  // The probability is kept as its bit pattern because comparing doubles would take -0 and 0 as
  // equal.
  uint64_t bits;
};

uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

// Scans `text` in chunks of whole lines (as three processes would), routes
// every chunk's rows, hands each destination's pieces to its collector in
// a scrambled order of senders and workers, and returns per destination
// the groups in key order with their rows.
std::vector<std::map<std::string, std::vector<Row>>> routeAndCollect(
    const std::string& text, char delim,
    const std::vector<std::string>& splitters, size_t linesPerChunk) {
  ReadOptions options;
  options.fieldDelimiter = delim;
  options.hasHeader = false;
  const unsigned senders = 3;
  const unsigned parts = static_cast<unsigned>(splitters.size() + 1);
  // Chunks of `linesPerChunk` lines; each sender reads a third of them, in
  // file order.
  std::vector<std::string> chunks;
  for (size_t at = 0, lines = 0, start = 0; at < text.size(); ++at) {
    if (text[at] == '\n' && ++lines % linesPerChunk == 0) {
      chunks.push_back(text.substr(start, at + 1 - start));
      start = at + 1;
    }
    // What follows the last full chunk becomes a shorter one: 400 lines by 7 give 57 full chunks
    // and one of a single line. When a chunk has just ended at the last byte, `start` is past `at`
    // and no empty chunk is added.
    if (at + 1 == text.size() && start <= at) {
      chunks.push_back(text.substr(start));
    }
  }
  // Indexed by destination, then sender.
  std::vector<std::vector<std::string>> sent(parts,
                                             std::vector<std::string>(senders));
  for (unsigned s = 0; s < senders; ++s) {
    RowStore store;
    // Without an index the scanner assigns no groups and just records runs of equal keys, which
    // the router needs.
    ChunkScanner scanner(options, nullptr, &store, 0);
    RowRouter router(delim, &splitters);
    // The integer bounds meet without gap or overlap: 58 chunks are cut at 19 and 38. A single
    // chunk goes to sender 2, and the other two send nothing.
    for (size_t c = s * chunks.size() / senders;
         c < (s + 1) * chunks.size() / senders; ++c) {
      ChunkRows rows;
      scanner.scan(chunks[c].data(), chunks[c].size(), false, &rows);
      EXPECT_FALSE(rows.failed) << rows.failWhat;
      // This must come before the next scan(), which clears the key runs when there is no index.
      router.add(c, scanner.keyRuns(), store, rows);
    }
    for (unsigned d = 0; d < parts; ++d) {
      // The bytes are copied out because the router ends with this sender's round.
      sent[d][s].assign(router.buffer(d).data(), router.buffer(d).size());
    }
  }
  std::vector<std::map<std::string, std::vector<Row>>> result(parts);
  WorkerPool pool(2);
  for (unsigned d = 0; d < parts; ++d) {
    // Declared before the collector, which fills it and needs it to live at least as long.
    LoadedInput in;
    RowCollector collector(delim, 2, &in);
    // Senders 2 and 0 share worker 0 while sender 1 uses worker 1, so pieces arrive out of file
    // order and finish() has to restore it.
    for (unsigned s : {2u, 0u, 1u}) {
      EXPECT_TRUE(
          collector.add(s, sent[d][s].data(), sent[d][s].size(), s % 2));
    }
    collector.finish();
    orderGroups(&pool, &in);
    std::vector<std::string> keys;
    for (size_t g = 0; g < in.groups(); ++g) {
      keys.emplace_back(in.keyOfRank(g));
      result[d][keys.back()];  // every group, also one without rows
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(),
                               [](const std::string& a, const std::string& b) {
                                 return bytesLess(a, b);
                               }));
    for (const ChunkRows& c : in.chunks) {
      const RowStore& st = in.stores[c.store];
      const std::vector<uint32_t> groups = rowGroups(st, c);
      const std::vector<const char*> dim2s = rowDim2s(st, c);
      for (uint64_t i = 0; i < c.rows; ++i) {
        const char* v = dim2s[i];
        // rawmemchr() has no length limit; it stops because the store keeps a delimiter after each
        // dim2. For an empty dim2 it stops at once and the text is "".
        const char* e = static_cast<const char*>(rawmemchr(v, delim));
        // `keys` was filled by rank, so the rows' group numbers must be ranks by now, which is why
        // orderGroups() runs first.
        result[d][keys[groups[i]]].push_back(
            Row{std::string(v, e), bitsOf(st.prob[c.firstRow + i])});
      }
    }
  }
  return result;
}

TEST(RowRouting, RoutedRowsArriveWithTheirGroupInFileOrder) {
  // Rows of a group scattered over every chunk and sender; keys around the
  // splitters, a UTF-8 key, -0 and subnormal probabilities whose bits must
  // survive, an empty dim2.
  const std::vector<std::string> keys = {
      "a", "apple", "b", "b\xC3\xA4", "m", "zz", "\xC3\xB6stra"};
  const std::vector<std::string> probs = {"0.25", "-0",    "4.9e-324", "1",
                                          "0.1",  "1e308", "0"};
  std::mt19937_64 rng(11);
  std::string text;
  std::map<std::string, std::vector<Row>> expected;
  for (int i = 0; i < 400; ++i) {
    const std::string& key = keys[rng() % keys.size()];
    // Apart from the empty ones, the dim2 texts are unique, so a row that is lost, doubled or out
    // of order shows up.
    const std::string dim2 = i % 37 == 0 ? "" : "v" + std::to_string(i);
    const std::string& prob = probs[rng() % probs.size()];
    text += key + ";" + dim2 + ";" + prob + "\n";
    // The expected doubles are written as literals, independent of the scanner's parsing. "-0" is
    // accepted as a probability since -0.0 < 0 is false.
    const std::map<std::string, double> values = {
        {"0.25", 0.25}, {"-0", -0.0}, {"4.9e-324", 4.9406564584124654e-324},
        {"1", 1.0},     {"0.1", 0.1}, {"1e308", 1e308},
        {"0", 0.0}};
    const double value = values.at(prob);
    expected[key].push_back(Row{dim2, bitsOf(value)});
  }
  // Process 0 gets "a" and "apple"; process 1 gets "b", "b\xC3\xA4" and "m", which sorts just
  // below "m\x01"; process 2 gets the rest.
  const std::vector<std::string> splitters = {"b", "m\x01"};
  for (const size_t linesPerChunk : {1u, 7u, 1000u}) {
    const auto got = routeAndCollect(text, ';', splitters, linesPerChunk);
    std::map<std::string, std::vector<Row>> all;
    for (unsigned d = 0; d < got.size(); ++d) {
      for (const auto& [key, rows] : got[d]) {
        EXPECT_EQ(ownerOf(key, splitters), d) << key;
        // Assigning instead of appending is enough: a key that turned up at a second process would
        // already fail the owner check above.
        all[key] = rows;
      }
    }
    ASSERT_EQ(all.size(), expected.size());
    for (const auto& [key, rows] : expected) {
      // A key that never arrived is created empty by all[key] and fails on its size.
      ASSERT_EQ(all[key].size(), rows.size()) << key;
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(all[key][i].dim2, rows[i].dim2) << key << " row " << i;
        EXPECT_EQ(all[key][i].bits, rows[i].bits) << key << " row " << i;
      }
    }
  }
}

TEST(RowRouting, CollectorRefusesBytesThatAreNotPieces) {
  const std::string goodRecord = std::string("k\tv\t") + std::string(8, '\0');
  // Builds a piece whose header claims `claimed` bytes of records, whatever `records` really
  // holds. Shifting writes the numbers in little-endian order on any host.
  const auto piece = [](uint64_t chunk, const std::string& records,
                        uint64_t claimed) {
    std::string p(16, '\0');
    for (int i = 0; i < 8; ++i) {
      p[i] = static_cast<char>(chunk >> (8 * i));
      p[8 + i] = static_cast<char>(claimed >> (8 * i));
    }
    return p + records;
  };
  // The good record has 12 bytes, so a claim of 100 runs past the data. In the last two cases the
  // claimed count is right and the record itself is at fault: four bytes where the double needs
  // eight, or no delimiter to end the key.
  const struct {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"nothing", "", true},
      {"one record", piece(0, goodRecord, goodRecord.size()), true},
      {"short header", std::string(9, '\0'), false},
      {"count beyond the bytes", piece(0, goodRecord, 100), false},
      {"record without its number", piece(0, "k\tv\t1234", 8), false},
      {"record without delimiters", piece(0, "kv12345678", 10), false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh input and collector, since the collector requires an empty
    // LoadedInput.
    LoadedInput in;
    RowCollector collector('\t', 1, &in);
    EXPECT_EQ(collector.add(0, c.bytes.data(), c.bytes.size(), 0), c.ok)
        << c.name;
  }
}

}  // namespace
}  // namespace wp2d
