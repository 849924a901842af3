// Fuzz target: loading (loadRows over an in-memory reader, orderGroups),
// the probability conversion and the distribution stages (splitGroups,
// GroupRows::gather, sortRows, buildCumulative), each checked against a
// slow reference written plainly here.
//
// Input layout: byte 0 picks the settings, byte 1 the layout of the load,
// the rest is the input text.
//   byte 0, bits 0-2  field delimiter: tab ';' ',' NUL '\n' '\r' (6 and 7:
//                     tab, ';')
//           bit 3     set: no header line
//   byte 1, bits 0-2  chunk size: the whole text, 1, 2, 3, 5, 16, 64, 4096
//                     (at least a 32nd of the text)
//           bits 3-4  most bytes one read returns: all asked, 1, 2, 7
//           bit 5     set: two threads, else one
//           bit 6     set: the read after the first half of the text fails
//           bit 7     set: groups gathered in ranges of about 2 rows, else
//                     all in one range
// Each input is loaded in its one layout, so the fuzzer stays fast; the unit
// tests go through every layout for a fixed table of texts. The whole text
// also goes to parseProbability as one field.
#include <sys/prctl.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "distribution.h"
#include "fuzz_check.h"
#include "group_rows.h"
#include "key_order.h"
#include "loader.h"
#include "parallel.h"
#include "row_scan.h"
#include "text.h"

namespace {

constexpr char kDelimiters[8] = {'\t', ';', ',', '\0', '\n', '\r', '\t', ';'};
constexpr size_t kChunkSizes[8] = {0, 1, 2, 3, 5, 16, 64, 4096};  // 0: whole
constexpr size_t kPieces[4] = {SIZE_MAX, 1, 2, 7};
constexpr size_t kMostChunks = 32;
constexpr char kFileName[] = "in.tsv";
constexpr char kReadFailure[] = "Input/output error";

uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

bool sameDouble(std::optional<double> a, std::optional<double> b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || bitsOf(*a) == bitsOf(*b);
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The conversion text.h describes, done the slow way: cut out the longest
// numeric prefix by the grammar, then let strtod convert a NUL-terminated
// copy. The process never leaves the "C" locale, so strtod reads '.' as
// the decimal point; glibc's strtod rounds correctly, also into the
// subnormal range.
std::optional<double> referenceProbability(std::string_view f) {
  size_t i = 0;
  while (i < f.size() && isBlank(f[i])) ++i;
  if (i == f.size()) return std::nullopt;
  const size_t start = i;
  if (f[i] == '+' || f[i] == '-') ++i;
  bool digit = false;
  bool point = false;
  for (; i < f.size(); ++i) {
    if (isDigit(f[i])) {
      digit = true;
    } else if (f[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digit) return 0.0;
  if (i < f.size() && (f[i] == 'e' || f[i] == 'E')) {
    ++i;
    if (i < f.size() && (f[i] == '+' || f[i] == '-')) ++i;
    if (i == f.size() || !isDigit(f[i])) return 0.0;
    while (i < f.size() && isDigit(f[i])) ++i;
  }
  const std::string number(f.substr(start, i - start));
  char* stop = nullptr;
  double v = std::strtod(number.c_str(), &stop);
  FUZZ_CHECK(stop == number.c_str() + number.size());
  if (v == HUGE_VAL) v = DBL_MAX;
  if (v == -HUGE_VAL) v = -DBL_MAX;
  return v;
}

// Field boundaries [begin, end) of the line text[begin, end): cut at every
// delimiter; a delimiter that ends the line starts no further field.
std::vector<std::pair<size_t, size_t>> splitFields(std::string_view text,
                                                   size_t begin, size_t end,
                                                   char delim) {
  std::vector<std::pair<size_t, size_t>> fields;
  size_t start = begin;
  for (size_t i = begin; i < end; ++i) {
    if (text[i] == delim) {
      fields.emplace_back(start, i);
      start = i + 1;
    }
  }
  if (start < end || fields.empty()) fields.emplace_back(start, end);
  return fields;
}

std::string describeDelimiter(char d) {
  if (d == '\t') return "tab";
  if (d == ' ') return "space";
  if (d == '\0') return "the NUL byte (an empty -d value)";
  const auto u = static_cast<unsigned char>(d);
  if (u > 32 && u < 127) return std::string("'") + d + "'";
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", u);
  return std::string("byte ") + hex;
}

struct RefRow {
  std::string dim1;
  std::string dim2;
  double prob;
};

struct RefLoad {
  bool ok = true;
  std::string err;
  std::optional<std::string> dim1Header;
  std::optional<std::string> dim2Header;
  std::vector<RefRow> rows;  // file order
};

// Loading as the reader's rules describe it, line by line over the whole
// text.
RefLoad referenceLoad(std::string_view text, char delim, bool hasHeader) {
  RefLoad ref;
  const auto fail = [&ref](std::string err) {
    ref.ok = false;
    ref.err = std::move(err);
    return ref;
  };
  const auto startsWith = [&text](std::string_view mark) {
    return text.substr(0, mark.size()) == mark;
  };
  using namespace std::string_view_literals;
  const char* encoding = nullptr;
  if (startsWith("\xFF\xFE\0\0"sv) || startsWith("\0\0\xFE\xFF"sv)) {
    encoding = "UTF-32";
  } else if (startsWith("\xFF\xFE"sv) || startsWith("\xFE\xFF"sv)) {
    encoding = "UTF-16";
  }
  if (encoding != nullptr) {
    return fail(std::string("Error: ") + kFileName + " starts with a " +
                encoding +
                " byte-order mark; the input file must be UTF-8 (convert it, "
                "for example with iconv -f " +
                encoding + " -t UTF-8)");
  }
  if (delim != '\r' && text.find('\n') == std::string_view::npos &&
      std::count(text.begin(), text.end(), '\r') > 1) {
    return fail(std::string("Error: ") + kFileName +
                ": its lines end in a carriage return alone (no line feed "
                "anywhere); lines must end in a line feed (LF or CR LF)");
  }
  if (startsWith("\xEF\xBB\xBF")) text.remove_prefix(3);

  uint64_t lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const size_t begin = pos;
    pos = eol < text.size() ? eol + 1 : text.size();
    ++lineNo;
    const auto fields = splitFields(text, begin, eol, delim);
    const auto field = [&](size_t k) {
      return text.substr(fields[k].first, fields[k].second - fields[k].first);
    };
    const auto lineError = [&](const std::string& what) {
      return fail(std::string("Error: ") + kFileName + ", line " +
                  std::to_string(lineNo) + ": " + what);
    };

    if (hasHeader && lineNo == 1) {
      if (eol > begin) {
        ref.dim1Header = std::string(field(0));
        if (fields.size() >= 2) ref.dim2Header = std::string(field(1));
      }
      continue;
    }
    const std::string_view line = text.substr(begin, eol - begin);
    if (line.empty() || line == "\r") continue;

    if (fields.size() < 3) {
      std::string what = std::string("found ") +
                         (fields.size() == 1 ? "1 field" : "2 fields") +
                         ", but a data line needs 3 (first dimension, second "
                         "dimension, probability)";
      if (fields.size() == 1) {
        what += "; the field delimiter is " + describeDelimiter(delim) +
                ": if the file uses another, give it with -d";
      }
      return lineError(what);
    }
    std::optional<double> prob;
    for (size_t k = 2; k < fields.size(); ++k) {
      const auto expected = referenceProbability(field(k));
      FUZZ_CHECK(sameDouble(wp2d::parseProbability(field(k)), expected));
      if (expected) prob = expected;
    }
    if (!prob) {
      return lineError(
          "no probability: no field from the third on holds a number");
    }
    if (*prob < 0) {
      return lineError(
          "the probability is negative; probabilities must be 0 or more");
    }
    ref.rows.push_back(
        RefRow{std::string(field(0)), std::string(field(1)), *prob});
  }
  return ref;
}

// A read that fails after `failAt` bytes: every whole line read before the
// failure is still checked, and the first bad one among them is reported;
// otherwise the read error.
RefLoad referenceFailedLoad(std::string_view text, size_t failAt, char delim,
                            bool hasHeader) {
  const size_t lastLineFeed =
      failAt == 0 ? std::string_view::npos : text.rfind('\n', failAt - 1);
  if (lastLineFeed != std::string_view::npos) {
    RefLoad whole =
        referenceLoad(text.substr(0, lastLineFeed + 1), delim, hasHeader);
    if (!whole.ok) return whole;
  }
  RefLoad failed;
  failed.ok = false;
  failed.err = std::string("Error: reading the input file ") + kFileName +
               " failed: " + kReadFailure;
  return failed;
}

// The Kahan keys of one group's rows, ascending by probability (ties in
// file order), then put in ascending key order (stable), as distribution.h
// defines them; false when a running sum leaves the finite doubles.
bool referenceKeys(std::vector<RefRow>* rows, double* maxKey) {
  std::stable_sort(
      rows->begin(), rows->end(),
      [](const RefRow& a, const RefRow& b) { return a.prob < b.prob; });
  double s = (*rows)[0].prob;
  double c = 0.0;
  for (size_t j = 1; j < rows->size(); ++j) {
    const double y = (*rows)[j].prob - c;
    const double t = s + y;
    c = (t - s) - y;
    s = t;
    (*rows)[j].prob = t;
    if (!std::isfinite(t)) return false;
  }
  std::stable_sort(
      rows->begin(), rows->end(),
      [](const RefRow& a, const RefRow& b) { return a.prob < b.prob; });
  *maxKey = rows->back().prob;
  return true;
}

bool sameEntry(const wp2d::RowEntry& e, char delim, const RefRow& ref) {
  return wp2d::dim2Of(e, delim) == ref.dim2 &&
         bitsOf(e.prob) == bitsOf(ref.prob);
}

// Checks the groups in key order and each group's rows, gathered in ranges
// of about `rowsPerRange` rows, its sorted rows and its keys against the
// reference rows.
void checkDistributions(const wp2d::LoadedInput& in, char delim,
                        uint64_t rowsPerRange, const RefLoad& ref) {
  std::map<std::string, std::vector<RefRow>> groups;  // unsigned byte order
  for (const RefRow& row : ref.rows) groups[row.dim1].push_back(row);
  FUZZ_CHECK(in.groups() == groups.size());

  static wp2d::GroupRows gathered;
  static wp2d::RowArray scratch;
  auto expected = groups.begin();
  for (const wp2d::GroupRange& range :
       wp2d::splitGroups(in, rowsPerRange, 0, 1)) {
    FUZZ_CHECK(range.first < range.last);
    gathered.gather(in, range);
    for (size_t k = range.first; k < range.last; ++k, ++expected) {
      FUZZ_CHECK(expected != groups.end());
      FUZZ_CHECK(in.keyOfRank(k) == expected->first);
      std::vector<RefRow>& rows = expected->second;
      FUZZ_CHECK(in.rowsOfRank(k) == rows.size());
      FUZZ_CHECK(gathered.count(k) == rows.size());
      wp2d::RowEntry* const entries = gathered.rows(k);
      const size_t n = rows.size();
      for (size_t j = 0; j < n; ++j) {
        FUZZ_CHECK(sameEntry(entries[j], delim, rows[j]));
      }
      wp2d::sortRows(entries, n, &scratch);
      std::vector<RefRow> sorted = rows;
      std::stable_sort(
          sorted.begin(), sorted.end(),
          [](const RefRow& a, const RefRow& b) { return a.prob < b.prob; });
      for (size_t j = 0; j < n; ++j) {
        FUZZ_CHECK(sameEntry(entries[j], delim, sorted[j]));
      }
      double expectedMax = 0.0;
      const bool expectedOk = referenceKeys(&rows, &expectedMax);
      double maxKey = 0.0;
      FUZZ_CHECK(wp2d::buildCumulative(entries, n, &maxKey) == expectedOk);
      if (!expectedOk) continue;
      for (size_t j = 0; j < n; ++j) {
        FUZZ_CHECK(j == 0 || entries[j - 1].prob <= entries[j].prob);
        FUZZ_CHECK(sameEntry(entries[j], delim, rows[j]));
      }
      FUZZ_CHECK(bitsOf(maxKey) == bitsOf(expectedMax));
    }
  }
  FUZZ_CHECK(expected == groups.end());
}

wp2d::WorkerPool* pool(unsigned threads) {
  static wp2d::WorkerPool one(1);
  static wp2d::WorkerPool two(2);
  return threads == 1 ? &one : &two;
}

}  // namespace

// Allocation is most of the cost of an input under AddressSanitizer (the
// group index alone allocates and frees a table per partition on every
// load). A quarantine of 16 MB still holds every block an input frees, so a
// use after free within an input is caught as before, while freed memory is
// reused soon instead of new pages being faulted in; and fresh blocks are
// not filled, which the sanitizer needs for no check.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16:max_malloc_fill_size=0";
}

// The stages keep their arrays in fresh mappings that ask for transparent
// huge pages; for inputs of a few bytes, zeroing a 2 MiB page per array would
// cost more than everything else. Small pages keep the fuzzer fast.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t settings = data[0];
  const uint8_t layout = data[1];
  const char delim = kDelimiters[settings & 7];
  const bool hasHeader = (settings & 8) == 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2,
                              size - 2);
  // At most about kMostChunks chunks: a long text in tiny chunks would cost
  // as much as a thousand short inputs, every chunk going over each
  // partition of the group index.
  const size_t chunkSize =
      kChunkSizes[layout & 7] == 0
          ? text.size() + 1
          : std::max(kChunkSizes[layout & 7], text.size() / kMostChunks);
  const size_t piece = kPieces[(layout >> 3) & 3];
  const unsigned threads = (layout & 0x20) != 0 ? 2 : 1;
  const bool readFails = (layout & 0x40) != 0;
  const size_t failAt = text.size() / 2;
  const uint64_t rowsPerRange = (layout & 0x80) != 0 ? 2 : UINT64_MAX;

  // The conversion on the whole text as one field.
  FUZZ_CHECK(
      sameDouble(wp2d::parseProbability(text), referenceProbability(text)));

  const RefLoad ref = readFails
                          ? referenceFailedLoad(text, failAt, delim, hasHeader)
                          : referenceLoad(text, delim, hasHeader);

  // The text in pieces of at most `piece` bytes; with readFails, the read
  // after failAt bytes fails. It is never read again after its end.
  size_t at = 0;
  bool ended = false;
  const wp2d::InputReader reader{
      [&](char* buf, size_t room, size_t* got, std::string* err) {
        FUZZ_CHECK(!ended);
        const size_t stop = readFails ? failAt : text.size();
        if (readFails && at == stop) {
          *err = kReadFailure;
          return false;
        }
        *got = std::min({room, piece, stop - at});
        std::memcpy(buf, text.data() + at, *got);
        at += *got;
        ended = *got == 0;
        return true;
      },
      chunkSize};
  wp2d::LoadedInput in;
  std::string err;
  uint64_t seed = 0x5EED;
  wp2d::ReadOptions options;
  options.fieldDelimiter = delim;
  options.hasHeader = hasHeader;
  const bool ok = wp2d::loadRows(reader, options, kFileName, pool(threads), &in,
                                 &err, [&seed] { return seed++; });
  FUZZ_CHECK(ok == ref.ok);
  if (!ok) {
    FUZZ_CHECK(err == ref.err);
    return 0;
  }
  FUZZ_CHECK(in.dim1Header == ref.dim1Header);
  FUZZ_CHECK(in.dim2Header == ref.dim2Header);
  FUZZ_CHECK(in.rows == ref.rows.size());

  // Every row, read back from the chunks in file order with its group's
  // rank, is the reference's row.
  wp2d::orderGroups(pool(threads), &in);
  for (size_t r = 1; r < in.groups(); ++r) {
    FUZZ_CHECK(wp2d::bytesLess(in.keyOfRank(r - 1), in.keyOfRank(r)));
  }
  size_t next = 0;
  for (size_t c = 0; c < in.chunks.size(); ++c) {
    const wp2d::ChunkRows& chunk = in.chunks[c];
    FUZZ_CHECK(chunk.index == c && !chunk.failed);
    const wp2d::RowStore& store = in.stores[chunk.store];
    const std::vector<uint32_t> ranks = wp2d::rowGroups(store, chunk);
    FUZZ_CHECK(ranks.size() == chunk.rows);
    const std::vector<const char*> dim2s = wp2d::rowDim2s(store, chunk);
    for (uint64_t i = 0; i < chunk.rows; ++i, ++next) {
      FUZZ_CHECK(next < ref.rows.size());
      const RefRow& want = ref.rows[next];
      const uint64_t row = chunk.firstRow + i;
      const uint32_t rank = ranks[i];
      FUZZ_CHECK(rank < in.groups());
      FUZZ_CHECK(in.keyOfRank(rank) == want.dim1);
      const wp2d::RowEntry e{store.prob[row], dim2s[i]};
      FUZZ_CHECK(e.dim2 + want.dim2.size() <
                 store.dim2Text.data() + store.dim2Text.size());
      FUZZ_CHECK(sameEntry(e, delim, want));
    }
  }
  FUZZ_CHECK(next == ref.rows.size());
  checkDistributions(in, delim, rowsPerRange, ref);
  return 0;
}
