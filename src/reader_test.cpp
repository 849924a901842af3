/*
 * Runs the scanner on small texts and compares what comes out with values written by hand, with a
 * plain byte loop or with a second scan of the same text. Most table tests go through parse(),
 * which turns groups, runs and notes back into plain records in file order, so that a table can
 * state its expectation without knowing the internal layout. Tests of that layout call scanInput
 * directly and look at runs and groups. The piecewise tests take the whole-text scan as the
 * reference and ask scanPieces for the same result or the same error.
 */
#include "reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <tuple>
#include <vector>

namespace wp2d {
namespace {

using Record = std::tuple<std::string, std::string, double>;

// The "(none)" defaults mark a header name that the scan left unset, which keeps it apart from a
// name that is present but empty.
struct Parsed {
  std::string dim1Header = "(none)";
  std::string dim2Header = "(none)";
  std::vector<Record> records;  // file order
  bool ok = false;
  std::string err;
};

// Scans `text` and rebuilds its records through readGroupRows, so a wrong run link or step shows
// up as a wrong record. When the scan fails it returns early: `records` stays empty and only `ok`,
// `err` and the header names carry meaning.
Parsed parse(std::string_view text, char delim = '\t', bool header = true) {
  Parsed p;
  ScanResult r;
  p.ok = scanInput(text, ReadOptions{delim, header}, "in.tsv", &r, &p.err);
  if (r.dim1Header) p.dim1Header = std::string(*r.dim1Header);
  if (r.dim2Header) p.dim2Header = std::string(*r.dim2Header);
  if (!p.ok) return p;
  // Every group's rows, put back in file order by their dim2 offsets.
  const std::string_view keys(r.keys.data(), r.keys.size());
  // Both views borrow from `r`, which lives until the function returns; the records copy their
  // text into strings and so may outlive it.
  const std::string_view dim2s(r.dim2s.data(), r.dim2s.size());
  // Rows arrive group by group, and the dim2 offset serves as the key that restores file order.
  // For the lines a/x, b/y, a/z the groups deliver offsets 0, 4 and then 2; sorting gives x, y, z.
  std::vector<std::pair<uint64_t, Record>> all;
  for (const databydim1& g : r.groups) {
    // readGroupRows appends, so each group needs a fresh array for the size check below to count
    // that group alone.
    RowArray rows;
    readGroupRows(g, r.runs, r.notes, &rows);
    EXPECT_EQ(rows.size(), g.rows);
    for (const idata& row : rows) {
      all.emplace_back(row.dim2,
                       Record(std::string(keys.substr(g.dim1, g.dim1Size)),
                              std::string(dim2Text(dim2s, delim, row.dim2)),
                              row.prob));
    }
  }
  // Comparing offsets alone is enough: every data line adds at least its delimiter to the dim2
  // text, so no two rows share an offset, even when their dim2 is empty.
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [offset, record] : all) p.records.push_back(record);
  return p;
}

// One input with the header names and records it must give; `name` appears in the trace of a
// failure.
struct Case {
  const char* name;
  std::string text;
  char delim;
  bool header;
  std::string dim1Header, dim2Header;
  std::vector<Record> records;
};

TEST(ScanInput, LinesFieldsAndHeaders) {
  const Case cases[] = {
      {"empty file", "", '\t', true, "(none)", "(none)", {}},
      {"header only", "region\tproduct\n", '\t', true, "region", "product", {}},
      {"header only without line feed", "region\tproduct", '\t', true,
       "region", "product", {}},
      {"header takes the first line even when it holds data",
       "a\tb\t0.5\nc\td\t0.25\n", '\t', true, "a", "b", {{"c", "d", 0.25}}},
      {"no header", "a\tb\t0.5\n", '\t', false, "(none)", "(none)",
       {{"a", "b", 0.5}}},
      {"one-field header keeps the second default", "region\nr\tp\t1\n", '\t',
       true, "region", "(none)", {{"r", "p", 1.0}}},
      {"header with a trailing delimiter has one field", "region\t\n", '\t',
       true, "region", "(none)", {}},
      {"header with three fields uses two", "x\ty\tz\n", '\t', true, "x", "y",
       {}},
      {"CR line ends stay data", "x\ty\r\na\tb\t0.5\r\n", '\t', true, "x",
       "y\r", {{"a", "b", 0.5}}},
      {"last line without line feed", "h1\th2\na\tb\t0.5", '\t', true, "h1",
       "h2", {{"a", "b", 0.5}}},
      {"empty dim2", "a\t\t0.5\n", '\t', false, "(none)", "(none)",
       {{"a", "", 0.5}}},
      {"empty dim1", "\tb\t0.5\n", '\t', false, "(none)", "(none)",
       {{"", "b", 0.5}}},
      {"trailing delimiter adds no field", "a\tb\t0.5\t\n", '\t', false,
       "(none)", "(none)", {{"a", "b", 0.5}}},
      {"the last field that yields a value decides", "a\tb\t0.5\t0.7\n", '\t',
       false, "(none)", "(none)", {{"a", "b", 0.7}}},
      {"a later field without a number gives 0", "a\tb\t0.5\tx\n", '\t',
       false, "(none)", "(none)", {{"a", "b", 0.0}}},
      {"a later field of blanks yields nothing", "a\tb\t0.5\t  \n", '\t',
       false, "(none)", "(none)", {{"a", "b", 0.5}}},
      {"empty and CR-only lines are skipped", "h\tk\n\na\tb\t1\n\r\nc\td\t2\n",
       '\t', true, "h", "k", {{"a", "b", 1.0}, {"c", "d", 2.0}}},
      {"semicolon delimiter", "r;p\na;b;0.5\n", ';', true, "r", "p",
       {{"a", "b", 0.5}}},
      {"lone CR lines are skipped also with CR as the delimiter",
       "a\rb\r1\n\r\n\r\nc\rd\r2\n\r", '\r', false, "(none)", "(none)",
       {{"a", "b", 1.0}, {"c", "d", 2.0}}},
      {"an empty third field before a number", "a;b;;0.5\n", ';', false,
       "(none)", "(none)", {{"a", "b", 0.5}}},
      {"byte-order mark stays in the first field",
       "\xEF\xBB\xBFr\tp\na\tb\t1\n", '\t', true, "\xEF\xBB\xBFr", "p",
       {{"a", "b", 1.0}}},
      {"byte-order mark in the first record without header",
       "\xEF\xBB\xBF" "a\tb\t1\n", '\t', false, "(none)", "(none)",
       {{"\xEF\xBB\xBF" "a", "b", 1.0}}},
      {"quotes stay and do not protect the delimiter",
       "\"a\tb\"\tc\t0.5\n", '\t', false, "(none)", "(none)",
       {{"\"a", "b\"", 0.5}}},
      {"NUL bytes inside fields are data",
       std::string("a\0x\tb\t1\n", 8), '\t', false, "(none)", "(none)",
       {{std::string("a\0x", 3), "b", 1.0}}},
      {"interleaved groups keep their file order",
       "a\tx\t1\nb\ty\t2\na\tz\t3\n", '\t', false, "(none)", "(none)",
       {{"a", "x", 1.0}, {"b", "y", 2.0}, {"a", "z", 3.0}}},
  };
  // A failed ASSERT_TRUE leaves the whole test, so the cases after it do not run; the EXPECT
  // checks let the loop go on. Probabilities are compared for exact equality, without a tolerance.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.text, c.delim, c.header);
    ASSERT_TRUE(p.ok) << p.err;
    EXPECT_EQ(p.dim1Header, c.dim1Header);
    EXPECT_EQ(p.dim2Header, c.dim2Header);
    EXPECT_EQ(p.records, c.records);
  }
}

// The text forms three runs: two rows of a, one of b, one of a. The empty line before the last row
// adds neither a row nor a run. Run 0 links straight to run 2, passing over b's run, and the
// group's lastRun is where that chain ends.
TEST(ScanInput, GroupsAndRunsFollowTheFile) {
  ScanResult r;
  std::string err;
  const std::string text = "a\tx\t1\na\ty\t1\nb\tx\t1\n\na\tz\t1\n";
  ASSERT_TRUE(scanInput(text, ReadOptions{'\t', false}, "f", &r, &err));
  ASSERT_EQ(r.groups.size(), 2u);
  EXPECT_EQ(r.groups[0].rows, 3u);
  EXPECT_EQ(r.groups[1].rows, 1u);
  EXPECT_EQ(r.rows, 4u);
  ASSERT_EQ(r.runs.size(), 3u);
  EXPECT_EQ(r.runs[0].rows, 2u);
  EXPECT_EQ(r.runs[0].nextRun, 2u);
  EXPECT_EQ(r.runs[2].group, 0u);
  EXPECT_EQ(r.runs[2].dim2, 6u);  // after "x\t", "y\t" and "x\t"
  EXPECT_EQ(r.runs[2].nextRun, kNoRun);
  EXPECT_EQ(r.groups[0].lastRun, 2u);
}

// Lines i and i + 2500 carry the same key, so each group's two rows lie far apart and must be
// found again among thousands of other keys. Two keys wrongly merged, or one split, would change
// the group count or a row count.
TEST(ScanInput, ManyGroupsAreAllKeptApart) {
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    text += 'g';
    text += std::to_string(i % 2500) + "\tv\t1\n";
  }
  ScanResult r;
  std::string err;
  ASSERT_TRUE(scanInput(text, ReadOptions{'\t', false}, "f", &r, &err));
  ASSERT_EQ(r.groups.size(), 2500u);
  for (const databydim1& g : r.groups) EXPECT_EQ(g.rows, 2u);
}

TEST(ReadGroupRows, LongFieldsAndLinesAcrossBlocks) {
  // Lines longer than the step between two rows can note (the run is cut
  // there), skipped empty lines inside a run, and lines that straddle the
  // scanner's 64-byte blocks.
  const std::string longName(70000, 'n');
  std::string text = "g\t" + longName + "\t0.25\n";
  for (int i = 0; i < 40; ++i) {
    // The dim2 field grows from 0 to 39 bytes, so line ends and delimiters keep shifting against
    // the block borders. The first of these rows has an empty dim2.
    text += "g\t" + std::string(static_cast<size_t>(i), 'v') + "\t" +
            std::to_string(i) + "\n";
    // Happens for i = 0, 7, 14, 21, 28 and 35, and adds an empty and a CR-only line that must
    // yield no record.
    if (i % 7 == 0) text += "\n\r\n";
    if (i == 20) text += "g\t" + longName + "x\t0.5\n";
  }
  const Parsed p = parse(text, '\t', false);
  ASSERT_TRUE(p.ok) << p.err;
  // One long row in front, 40 rows from the loop and one long row inserted after i = 20.
  ASSERT_EQ(p.records.size(), 42u);
  EXPECT_EQ(std::get<1>(p.records[0]), longName);
  EXPECT_EQ(std::get<2>(p.records[0]), 0.25);
  EXPECT_EQ(std::get<1>(p.records[22]), longName + "x");
  EXPECT_EQ(std::get<2>(p.records[22]), 0.5);
  for (int i = 0; i < 40; ++i) {
    // Maps i to its record: the leading long row shifts all by one, the inserted one shifts those
    // after it by one more. So i = 20 is record 21, the long row is record 22 and i = 21 is record
    // 23.
    const size_t at = static_cast<size_t>(i) + (i > 20 ? 2 : 1);
    EXPECT_EQ(std::get<1>(p.records[at]),
              std::string(static_cast<size_t>(i), 'v'));
    EXPECT_EQ(std::get<2>(p.records[at]), i);
  }
}

TEST(BlockScanners, AgreeWithAByteByByteScan) {
  // A fixed seed gives the same blocks in each execution, so the round number printed on failure
  // is enough to find the block again.
  uint64_t state = 7;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Takes the top byte, because the low bits of a generator modulo a power of two repeat after
    // short periods.
    return static_cast<unsigned char>(state >> 56);
  };
  const auto scanners = blockScannersForTest();
  for (int round = 0; round < 2000; ++round) {
    char block[64];
    // Indexes the six characters of the literal, the NUL among them. In rounds where the delimiter
    // is itself the line feed, both masks must come out equal.
    const char delim = "\t;\n\0,\r"[round % 6];
    for (char& c : block) {
      const unsigned char b = next();
      // Line feeds and delimiters each fill about 40 of 256 positions, so that both are frequent.
      // The other bytes are 80 to 255, which never equal a delimiter used here and include those
      // that are negative as a signed char.
      c = b < 40 ? '\n' : b < 80 ? delim : static_cast<char>(b);
    }
    uint64_t wantAny = 0, wantEnds = 0;
    for (int i = 0; i < 64; ++i) {
      if (block[i] == '\n') wantEnds |= uint64_t{1} << i;
      // A line feed belongs to both masks, a delimiter other than the line feed only to this one.
      if (block[i] == '\n' || block[i] == delim) wantAny |= uint64_t{1} << i;
    }
    for (BlockMasks scan : scanners) {
      uint64_t ends = 0;
      ASSERT_EQ(scan(block, delim, &ends), wantAny) << round;
      ASSERT_EQ(ends, wantEnds) << round;
    }
  }
}

// Compares the complete message. Line numbers count the header and skipped empty lines too. The
// hint about the delimiter is expected when just one field was found, not with two. A delimiter at
// the line end starts no field, so "a, b, delimiter" has two fields, while one more delimiter
// makes an empty third field and changes the complaint to a missing probability.
TEST(ScanInput, MalformedDataLinesAreRejectedWithTheirLineNumber) {
  const struct {
    std::string text;
    char delim;
    bool header;
    std::string err;
  } cases[] = {
      {"h\tk\na\tb\t1\na b 1\n", '\t', true,
       "Error: in.tsv, line 3: found 1 field, but a data line needs 3 (first "
       "dimension, second dimension, probability); the field delimiter is "
       "tab: if the file uses another, give it with -d"},
      {"a;b;1\n", ',', false,
       "Error: in.tsv, line 1: found 1 field, but a data line needs 3 (first "
       "dimension, second dimension, probability); the field delimiter is "
       "',': if the file uses another, give it with -d"},
      {"a\tb\t1\n", '\0', false,
       "Error: in.tsv, line 1: found 1 field, but a data line needs 3 (first "
       "dimension, second dimension, probability); the field delimiter is the "
       "NUL byte (an empty -d value): if the file uses another, give it with "
       "-d"},
      {"a\tb\n", '\t', false,
       "Error: in.tsv, line 1: found 2 fields, but a data line needs 3 (first "
       "dimension, second dimension, probability)"},
      {"a\tb\t\n", '\t', false,
       "Error: in.tsv, line 1: found 2 fields, but a data line needs 3 (first "
       "dimension, second dimension, probability)"},
      {"h\tk\n\na\tb\t\t\n", '\t', true,
       "Error: in.tsv, line 3: no probability: no field from the third on "
       "holds a number"},
      {"a\tb\t \t\r", '\t', false,
       "Error: in.tsv, line 1: no probability: no field from the third on "
       "holds a number"},
      {"a;b;0.5\na;b;;\n", ';', false,
       "Error: in.tsv, line 2: no probability: no field from the third on "
       "holds a number"},
      {"a,b,,,\n", ',', false,
       "Error: in.tsv, line 1: no probability: no field from the third on "
       "holds a number"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.text, c.delim, c.header);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.err, c.err);
  }
}

// The same text scanned whole, or delivered in pieces of every size through
// buffers small enough to grow, must give the same result to the bit.
void expectSameScan(const ScanResult& a, const ScanResult& b) {
  EXPECT_EQ(a.dim1Header, b.dim1Header);
  EXPECT_EQ(a.dim2Header, b.dim2Header);
  EXPECT_EQ(a.rows, b.rows);
  // The size assertions guard the indexing below. In a helper, a failed ASSERT returns from the
  // helper alone, and the calling test continues with its next combination.
  ASSERT_EQ(a.groups.size(), b.groups.size());
  for (size_t k = 0; k < a.groups.size(); ++k) {
    const databydim1& x = a.groups[k];
    const databydim1& y = b.groups[k];
    // The tuples compare where the key lies and how the runs are chained, so both scans must have
    // numbered and stored everything in the same order.
    EXPECT_EQ(std::tie(x.dim1, x.dim1Size, x.rows, x.firstRun, x.lastRun),
              std::tie(y.dim1, y.dim1Size, y.rows, y.firstRun, y.lastRun));
  }
  ASSERT_EQ(a.runs.size(), b.runs.size());
  for (size_t k = 0; k < a.runs.size(); ++k) {
    const RowRun& x = a.runs[k];
    const RowRun& y = b.runs[k];
    EXPECT_EQ(std::tie(x.dim2, x.rows, x.firstRow, x.group, x.nextRun),
              std::tie(y.dim2, y.rows, y.firstRow, y.group, y.nextRun));
  }
  ASSERT_EQ(a.notes.prob.size(), b.notes.prob.size());
  ASSERT_EQ(a.notes.step.size(), b.notes.prob.size());
  for (size_t k = 0; k < a.notes.prob.size(); ++k) {
    EXPECT_EQ(a.notes.prob[k], b.notes.prob[k]);
    EXPECT_EQ(a.notes.step[k], b.notes.step[k]);
  }
  EXPECT_EQ(std::string_view(a.keys.data(), a.keys.size()),
            std::string_view(b.keys.data(), b.keys.size()));
  EXPECT_EQ(std::string_view(a.dim2s.data(), a.dim2s.size()),
            std::string_view(b.dim2s.data(), b.dim2s.size()));
}

TEST(ScanPieces, AnyPiecesGiveTheWholeTextsResult) {
  const std::string longField(70000, 'w');
  const std::string texts[] = {
      "",
      "\n",
      "r\tp",
      "r\tp\n",
      "r\tp\nA\tx\t0.5\nA\ty\t0.25\nB\tz\t1\n",
      "r\tp\nA\tx\t0.5\nA\ty\t0.25\nB\tz\t1",
      "r\tp\r\nA\tx\t0.5\r\n\r\n\nB\tz\t1\r\nA\ty\t0.25\r\n",
      "h\nA\tx\t0.1\t\t0.2\nA\ty\t0.3\t\nB\t\t1e-3\t \n",
      "h\nA\t" + longField + "\t0.5\nA\tv\t0.5\nB\t" + longField +
          "x\t1\n",
      "h\nA\tx\t0.5\nA\tx\n",        // two fields on line 3
      "h\nA\tx\t0.5\n\nB\n",         // one field on line 4
      "h\nA\tx\t0.5\nB\ty\t \t\n",  // no probability on line 3
  };
  for (const std::string& text : texts) {
    // Several texts are good with a header and bad without: "r, p" is then a data line with two
    // fields. Success is therefore taken from the whole scan, not written in the table.
    for (const bool header : {true, false}) {
      ScanResult whole;
      std::string wholeErr;
      const bool wholeOk = scanInput(text, ReadOptions{'\t', header}, "f",
                                     &whole, &wholeErr);
      // Each pair is the most bytes one read delivers and the starting buffer size. In {7, 3} the
      // buffer limits the read, in {1, 5} the piece does; with {1000, 1 << 20} even the texts with
      // 70000-byte fields fit without growth.
      const size_t sizes[][2] = {{1, 1}, {1, 5}, {3, 8}, {7, 3},
                                 {64, 2}, {1000, 1 << 20}};
      for (const auto& [piece, buffer] : sizes) {
        SCOPED_TRACE(testing::Message()
                     << "text of " << text.size() << " bytes, header "
                     << header << ", pieces " << piece << ", buffer "
                     << buffer);
        size_t at = 0;
        // Delivers the least of the room offered, the piece size and the bytes left; once the text
        // is used up that is 0, which signals the end. `at` is declared per combination, so each
        // scan starts from the first byte.
        const ReadPiece read = [&](char* buf, size_t size, size_t* got,
                                   std::string*) {
          *got = std::min({size, piece, text.size() - at});
          std::copy_n(text.data() + at, *got, buf);
          at += *got;
          return true;
        };
        ScanResult pieces;
        std::string piecesErr;
        EXPECT_EQ(scanPieces(read, buffer, ReadOptions{'\t', header}, "f",
                             &pieces, &piecesErr),
                  wholeOk);
        EXPECT_EQ(piecesErr, wholeErr);
        // After a failed scan just the return value and the message are compared, not the partly
        // filled results.
        if (wholeOk) expectSameScan(whole, pieces);
      }
    }
  }
}

// The reader fails at its first call without setting *got, so the scan has to look at the return
// value first and pass the reader's message on unchanged.
TEST(ScanPieces, AFailingReadStopsTheScan) {
  const ReadPiece read = [](char*, size_t, size_t*, std::string* err) {
    *err = "Error: reading failed";
    return false;
  };
  ScanResult r;
  std::string err;
  EXPECT_FALSE(scanPieces(read, 16, ReadOptions{}, "f", &r, &err));
  EXPECT_EQ(err, "Error: reading failed");
}

}  // namespace
}  // namespace wp2d
