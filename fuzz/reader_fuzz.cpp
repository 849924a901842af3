// Fuzz target: the input reader (scanInput, readGroupRows), the probability
// conversion and the aggregation stages (orderGroups, sortRows,
// buildCumulative, buildGroupDistribution), each checked against a slow
// reference written plainly here.
//
// Input layout: byte 0 picks the settings, the rest is the input text.
//   bits 0-2  field delimiter: tab ';' ',' NUL '\n' '\r' (6 and 7: tab, ';')
//   bit 3     set: no header line
// The whole text also goes to parseProbability as one field.
#include <sys/prctl.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aggregate.h"
#include "fuzz_check.h"
#include "reader.h"
#include "run_state.h"
#include "text.h"

namespace {

using wp2d::idata;

constexpr char kDelimiters[8] = {'\t', ';', ',', '\0', '\n', '\r', '\t', ';'};
constexpr std::string_view kFileName = "in.tsv";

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

struct RefRow {
  uint64_t dim2;  // in RefScan::dim2s
  double prob;
};

struct RefGroup {
  size_t dim1;  // in RefScan::keys
  size_t dim1Size;
  std::vector<RefRow> rows;  // file order
};

struct RefRun {
  uint64_t dim2;  // of its first row, in RefScan::dim2s
  uint64_t rows;
  uint32_t group;
};

struct RefScan {
  bool ok = true;
  uint64_t errorLine = 0;
  std::string errorText;  // the part of the message that tells the kind
  std::optional<std::string_view> dim1Header;
  std::optional<std::string_view> dim2Header;
  uint64_t rows = 0;
  std::vector<RefGroup> groups;  // order of first appearance
  std::vector<RefRun> runs;
  std::string keys;   // every group's dim1, in order of first appearance
  std::string dim2s;  // every data line's dim2 followed by the delimiter
};

RefScan referenceScan(std::string_view text, char delim, bool hasHeader) {
  RefScan ref;
  std::map<std::string_view, uint32_t> groupOf;
  uint64_t lineNo = 0;
  uint64_t prevDim2 = 0;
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

    if (hasHeader && lineNo == 1) {
      if (eol > begin) {
        ref.dim1Header = field(0);
        if (fields.size() >= 2) ref.dim2Header = field(1);
      }
      continue;
    }
    const std::string_view line = text.substr(begin, eol - begin);
    if (line.empty() || line == "\r") continue;

    if (fields.size() < 3) {
      ref.ok = false;
      ref.errorLine = lineNo;
      ref.errorText = fields.size() == 1 ? "found 1 field," : "found 2 fields,";
      return ref;
    }
    std::optional<double> prob;
    for (size_t k = 2; k < fields.size(); ++k) {
      const auto expected = referenceProbability(field(k));
      FUZZ_CHECK(sameDouble(wp2d::parseProbability(field(k)), expected));
      if (expected) prob = expected;
    }
    if (!prob) {
      ref.ok = false;
      ref.errorLine = lineNo;
      ref.errorText = "no probability:";
      return ref;
    }
    const auto [it, added] =
        groupOf.emplace(field(0), static_cast<uint32_t>(ref.groups.size()));
    if (added) {
      ref.groups.push_back(RefGroup{ref.keys.size(), field(0).size(), {}});
      ref.keys.append(field(0));
    }
    const uint32_t group = it->second;
    const uint64_t dim2 = ref.dim2s.size();
    ref.dim2s.append(field(1));
    ref.dim2s += delim;
    ref.groups[group].rows.push_back(RefRow{dim2, *prob});
    // A run ends where the group changes, or where the step from the
    // previous row's dim2 would not fit in 16 bits.
    if (ref.runs.empty() || ref.runs.back().group != group ||
        dim2 - prevDim2 >= 0xFFFF) {
      ref.runs.push_back(RefRun{dim2, 0, group});
    }
    prevDim2 = dim2;
    ++ref.runs.back().rows;
    ++ref.rows;
  }
  return ref;
}

bool sameText(const std::optional<std::string>& a,
              const std::optional<std::string_view>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

bool sameRow(const idata& row, const RefRow& ref) {
  return row.dim2 == ref.dim2 && bitsOf(row.prob) == bitsOf(ref.prob);
}

// A row's dim2 offset: dim2Text gives back the field the reference took.
void checkDim2(std::string_view dim2s, char delim, uint64_t offset,
               std::string_view expected) {
  FUZZ_CHECK(offset + expected.size() < dim2s.size());
  FUZZ_CHECK(wp2d::dim2Text(dim2s, delim, offset) == expected);
}

void checkScan(char delim, const wp2d::ScanResult& scan, const RefScan& ref) {
  FUZZ_CHECK(sameText(scan.dim1Header, ref.dim1Header));
  FUZZ_CHECK(sameText(scan.dim2Header, ref.dim2Header));
  FUZZ_CHECK(scan.rows == ref.rows);
  const std::string_view keys(scan.keys.data(), scan.keys.size());
  const std::string_view dim2s(scan.dim2s.data(), scan.dim2s.size());
  FUZZ_CHECK(keys == ref.keys);
  FUZZ_CHECK(dim2s == ref.dim2s);
  FUZZ_CHECK(scan.notes.prob.size() == ref.rows);
  FUZZ_CHECK(scan.notes.step.size() == ref.rows);

  FUZZ_CHECK(scan.groups.size() == ref.groups.size());
  uint64_t total = 0;
  for (size_t k = 0; k < ref.groups.size(); ++k) {
    const wp2d::databydim1& g = scan.groups[k];
    FUZZ_CHECK(g.dim1 <= keys.size() && g.dim1Size <= keys.size() - g.dim1);
    const std::string_view dim1 = keys.substr(g.dim1, g.dim1Size);
    FUZZ_CHECK(dim1.find(delim) == std::string_view::npos);
    FUZZ_CHECK(dim1.find('\n') == std::string_view::npos);
    FUZZ_CHECK(g.dim1 == ref.groups[k].dim1);
    FUZZ_CHECK(g.dim1Size == ref.groups[k].dim1Size);
    FUZZ_CHECK(g.rows == ref.groups[k].rows.size());
    total += g.rows;
  }
  FUZZ_CHECK(total == scan.rows);

  // Runs, and each group's chain through them.
  FUZZ_CHECK(scan.runs.size() == ref.runs.size());
  for (size_t r = 0; r < ref.runs.size(); ++r) {
    const wp2d::RowRun& run = scan.runs[r];
    FUZZ_CHECK(run.dim2 == ref.runs[r].dim2);
    FUZZ_CHECK(run.rows == ref.runs[r].rows);
    FUZZ_CHECK(run.group == ref.runs[r].group);
    uint32_t next = wp2d::kNoRun;
    for (size_t q = r + 1; q < ref.runs.size(); ++q) {
      if (ref.runs[q].group == run.group) {
        next = static_cast<uint32_t>(q);
        break;
      }
    }
    FUZZ_CHECK(run.nextRun == next);
  }
  for (size_t k = 0; k < scan.groups.size(); ++k) {
    uint32_t first = wp2d::kNoRun;
    uint32_t last = wp2d::kNoRun;
    for (size_t r = 0; r < ref.runs.size(); ++r) {
      if (ref.runs[r].group != k) continue;
      if (first == wp2d::kNoRun) first = static_cast<uint32_t>(r);
      last = static_cast<uint32_t>(r);
    }
    FUZZ_CHECK(scan.groups[k].firstRun == first);
    FUZZ_CHECK(scan.groups[k].lastRun == last);
  }
}

// Kahan keys of one sorted group as aggregate.h defines them, then in
// ascending key order (stable); false when a running sum leaves the finite
// doubles.
bool referenceKeys(std::vector<RefRow>* rows, double* maxKey) {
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

// Reused across inputs: each one maps memory when it first grows.
wp2d::RowArray& rowArray(int k) {
  static wp2d::RowArray arrays[3];
  return arrays[k];
}

void checkAggregation(char delim, wp2d::ScanResult* scan, RefScan* ref) {
  const std::string_view keys(scan->keys.data(), scan->keys.size());
  const std::string_view dim2s(scan->dim2s.data(), scan->dim2s.size());
  // orderGroups: unsigned byte order of dim1, every group kept.
  wp2d::orderGroups(keys, &scan->groups);
  // dim1 -> reference group (offsets alone are not unique: an empty key
  // takes no room).
  std::map<std::string_view, size_t> refIndex;
  for (size_t k = 0; k < ref->groups.size(); ++k) {
    const RefGroup& rg = ref->groups[k];
    refIndex[std::string_view(ref->keys).substr(rg.dim1, rg.dim1Size)] = k;
  }
  for (size_t k = 0; k < scan->groups.size(); ++k) {
    const wp2d::databydim1& g = scan->groups[k];
    const auto it = refIndex.find(keys.substr(g.dim1, g.dim1Size));
    FUZZ_CHECK(it != refIndex.end());
    RefGroup& expected = ref->groups[it->second];
    refIndex.erase(it);
    if (k > 0) {
      const wp2d::databydim1& prev = scan->groups[k - 1];
      const std::string_view a = keys.substr(prev.dim1, prev.dim1Size);
      const std::string_view b = keys.substr(g.dim1, g.dim1Size);
      FUZZ_CHECK(a < b);  // char_traits<char> compares as unsigned bytes
      FUZZ_CHECK(wp2d::bytesLess(a, b) && !wp2d::bytesLess(b, a));
    }

    // readGroupRows appends the group's rows in file order.
    wp2d::RowArray& rows = rowArray(0);
    rows.clear();
    const idata sentinel{42.0, UINT64_MAX};
    rows.push_back(sentinel);
    wp2d::readGroupRows(g, scan->runs, scan->notes, &rows);
    FUZZ_CHECK(sameRow(rows[0], RefRow{sentinel.dim2, sentinel.prob}));
    FUZZ_CHECK(rows.size() == 1 + expected.rows.size());
    idata* const first = rows.data() + 1;
    const size_t n = expected.rows.size();
    for (size_t j = 0; j < n; ++j) {
      checkDim2(dim2s, delim, first[j].dim2,
                wp2d::dim2Text(ref->dim2s, delim, expected.rows[j].dim2));
      FUZZ_CHECK(sameRow(first[j], expected.rows[j]));
    }

    // sortRows: ascending probability, ties in file order.
    wp2d::sortRows(first, n, &rowArray(2));
    std::stable_sort(
        expected.rows.begin(), expected.rows.end(),
        [](const RefRow& a, const RefRow& b) { return a.prob < b.prob; });
    for (size_t j = 0; j < n; ++j) {
      FUZZ_CHECK(sameRow(first[j], expected.rows[j]));
    }

    // buildCumulative: Kahan keys in ascending order, all finite.
    double expectedMax = 0.0;
    const bool expectedOk = referenceKeys(&expected.rows, &expectedMax);
    double maxKey = 0.0;
    FUZZ_CHECK(wp2d::buildCumulative(first, n, &maxKey) == expectedOk);
    if (expectedOk) {
      for (size_t j = 0; j < n; ++j) {
        FUZZ_CHECK(std::isfinite(first[j].prob));
        FUZZ_CHECK(j == 0 || first[j - 1].prob <= first[j].prob);
        FUZZ_CHECK(sameRow(first[j], expected.rows[j]));
      }
      FUZZ_CHECK(bitsOf(maxKey) == bitsOf(expectedMax));
    }

    // buildGroupDistribution: the three steps in one call.
    wp2d::RowArray& whole = rowArray(1);
    whole.clear();
    whole.push_back(sentinel);  // cleared first by the call
    double wholeMax = 0.0;
    FUZZ_CHECK(wp2d::buildGroupDistribution(g, scan->runs, scan->notes,
                                            &whole, &rowArray(2),
                                            &wholeMax) == expectedOk);
    FUZZ_CHECK(whole.size() == n);
    if (expectedOk) {
      for (size_t j = 0; j < n; ++j) {
        FUZZ_CHECK(sameRow(whole[j], expected.rows[j]));
      }
      FUZZ_CHECK(bitsOf(wholeMax) == bitsOf(expectedMax));
    }
  }
  FUZZ_CHECK(refIndex.empty());
}

}  // namespace

// The stages keep their arrays in fresh mappings that ask for transparent
// huge pages; for inputs of a few bytes, zeroing a 2 MiB page per array would
// cost more than everything else. Small pages keep the fuzzer fast.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t settings = data[0];
  const char delim = kDelimiters[settings & 7];
  const bool hasHeader = (settings & 8) == 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1,
                              size - 1);

  // The conversion on the whole text as one field.
  FUZZ_CHECK(
      sameDouble(wp2d::parseProbability(text), referenceProbability(text)));

  RefScan ref = referenceScan(text, delim, hasHeader);
  wp2d::ScanResult scan;
  std::string err;
  const bool ok = wp2d::scanInput(text, wp2d::ReadOptions{delim, hasHeader},
                                  kFileName, &scan, &err);
  FUZZ_CHECK(ok == ref.ok);

  // The same text delivered in pieces, through a buffer that has to grow
  // for long lines, gives the same result and the same error.
  const size_t piece = 1 + (settings >> 4) * 7;
  const size_t buffer = 1 + (settings >> 4);
  size_t at = 0;
  const wp2d::ReadPiece read = [&](char* buf, size_t room, size_t* got,
                                   std::string*) {
    *got = std::min({room, piece, text.size() - at});
    std::memcpy(buf, text.data() + at, *got);
    at += *got;
    return true;
  };
  wp2d::ScanResult pieces;
  std::string piecesErr;
  FUZZ_CHECK(wp2d::scanPieces(read, buffer,
                              wp2d::ReadOptions{delim, hasHeader}, kFileName,
                              &pieces, &piecesErr) == ok);
  FUZZ_CHECK(piecesErr == err);

  if (!ok) {
    const std::string prefix = "Error: " + std::string(kFileName) + ", line " +
                               std::to_string(ref.errorLine) + ": ";
    FUZZ_CHECK(err.rfind(prefix, 0) == 0);
    FUZZ_CHECK(err.find(ref.errorText) == prefix.size());
    FUZZ_CHECK(err.find('\n') == std::string::npos);
    return 0;
  }
  checkScan(delim, scan, ref);
  checkScan(delim, pieces, ref);
  checkAggregation(delim, &scan, &ref);
  return 0;
}
