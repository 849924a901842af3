#include "row_scan.h"

#include <algorithm>
#include <cstring>

#include "copy_bytes.h"
#include "line_scan.h"
#include "text.h"

namespace wp2d {
namespace {

uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Byte equality of two keys of the same size, without a library call for
// the short keys that are typical here.
bool sameBytes(const char* a, const char* b, size_t n) {
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      if (load64(a + i) != load64(b + i)) return false;
    }
    return load64(a + n - 8) == load64(b + n - 8);
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// fieldValue for a field that is not of the commonest shape.
[[gnu::noinline]] bool otherFieldValue(const char* base, const char* p,
                                       const char* end, double* value) {
  if ((end - base >= kFractionExponentWindow &&
       parseFractionExponentField(p, end, value)) ||
      parseSimpleDecimal(p, end, value)) {
    return true;
  }
  const std::optional<double> v =
      parseProbability(std::string_view(p, static_cast<size_t>(end - p)));
  if (!v) return false;
  *value = *v;
  return true;
}

// The number a probability field yields, if it holds more than white space.
// The field ends at `end`, at least kFractionWindow bytes into the text (or
// kFractionExponentWindow, for a field with an exponent) for the quickest
// conversions to apply. The commonest shape is read inline (called, it
// made the loading of 20M rows of such fields 5 to 10 % slower); the others
// out of line.
[[gnu::always_inline]] inline bool fieldValue(const char* base, const char* p,
                                              const char* end, double* value) {
  return (end - base >= kFractionWindow && parseFractionField(p, end, value)) ||
         otherFieldValue(base, p, end, value);
}

// What is wrong with a line of `fields` fields (1 or 2).
std::string fieldCountError(int fields, char delim) {
  std::string e = std::string("found ") +
                  (fields == 1 ? "1 field" : "2 fields") +
                  ", but a data line needs 3 (first dimension, second "
                  "dimension, probability)";
  if (fields == 1) {
    e += "; the field delimiter is " + describeDelimiter(delim) +
         ": if the file uses another, give it with -d";
  }
  return e;
}

// The rows of one chunk, written through plain pointers into room set aside
// in the store, and made part of it by commit(). Each data line needs at
// least three bytes, and its dim2 and delimiter take fewer bytes than the
// line, so room for size / 3 + 1 rows and size + 1 bytes of dim2 texts
// holds every row of a chunk of `size` bytes. A run of rows with the same
// key costs one probe of the index. The rows' dim2s are kept as lengths
// (with each run's first text noted in *runText) when `bySize`, else as
// offsets.
class RowSink {
 public:
  RowSink(RowStore* store, size_t size, char delim, const GroupIndex* index,
          ProbeBuffer* probes, BigArray<uint32_t>* runText, bool bySize)
      : store_(store),
        delim_(delim),
        index_(index),
        probes_(probes),
        runText_(runText),
        bySize_(bySize),
        prob_(store->prob.extend(size / 3 + 1)),
        dim2_(bySize ? nullptr : store->dim2.extend(size / 3 + 1)),
        dim2Size_(bySize ? store->dim2Size.extend(size / 3 + 1) : nullptr),
        text_(store->dim2Text.extend(size + 1)) {}

  // Inline in the scan, as fieldValue's commonest shape is: called once a
  // row, it made the loading of 20M rows 3 to 9 % slower.
  [[gnu::always_inline]] void add(const char* key, size_t keySize,
                                  const char* dim2, size_t dim2Size,
                                  double prob) {
    if (prevKey_ == nullptr || keySize != prevKeySize_ ||
        !sameBytes(key, prevKey_, keySize)) {
      runRows_ = probes_->push(
          index_ != nullptr ? index_->hash(key, keySize) : 0, key,
          static_cast<uint32_t>(keySize), 1);
      if (bySize_) runText_->push_back(static_cast<uint32_t>(textEnd_));
      prevKey_ = key;
      prevKeySize_ = keySize;
    } else {
      ++*runRows_;
    }
    // dim2, with the delimiter after it, goes to the dim2 texts.
    copyBytes(text_ + textEnd_, dim2, dim2Size);
    text_[textEnd_ + dim2Size] = delim_;
    prob_[rows_] = prob;
    if (bySize_) {
      dim2Size_[rows_] =
          static_cast<uint8_t>(std::min<size_t>(dim2Size, kLongDim2));
    } else {
      dim2_[rows_] = static_cast<uint32_t>(textEnd_);
    }
    textEnd_ += dim2Size + 1;
    ++rows_;
  }

  void commit() {
    store_->prob.commit(rows_);
    if (bySize_) {
      store_->dim2Size.commit(rows_);
    } else {
      store_->dim2.commit(rows_);
    }
    store_->dim2Text.commit(textEnd_);
  }

 private:
  RowStore* store_;
  char delim_;
  const GroupIndex* index_;
  ProbeBuffer* probes_;
  uint32_t* runRows_ = nullptr;  // the rows of the last probe pushed
  BigArray<uint32_t>* runText_;
  bool bySize_;
  double* prob_;
  uint32_t* dim2_;
  uint8_t* dim2Size_;
  char* text_;
  size_t rows_ = 0;
  size_t textEnd_ = 0;  // from the chunk's first dim2
  const char* prevKey_ = nullptr;
  size_t prevKeySize_ = 0;
};

// Counts a chunk's lines and notes its first bad one.
struct LineCount {
  RowSink* sink;
  ChunkRows* out;
  uint64_t lineNo = 0;

  void finish() {
    sink->commit();
    out->lines = lineNo;
  }
  bool fail(std::string what) {
    finish();
    out->failed = true;
    out->failLine = lineNo;
    out->failWhat = std::move(what);
    return false;
  }
};

}  // namespace

std::vector<uint32_t> rowGroups(const RowStore& store, const ChunkRows& chunk) {
  std::vector<uint32_t> groups;
  if (chunk.byRuns) {
    for (uint64_t j = 0; j < chunk.runs; ++j) {
      const GroupRun& run = store.runs[chunk.firstGroup + j];
      groups.insert(groups.end(), run.rows, run.group);
    }
  } else {
    groups.assign(store.group.data() + chunk.firstGroup,
                  store.group.data() + chunk.firstGroup + chunk.rows);
  }
  return groups;
}

std::vector<const char*> rowDim2s(const RowStore& store,
                                  const ChunkRows& chunk) {
  std::vector<const char*> dim2s;
  const char* const text = store.dim2Text.data() + chunk.dim2Begin;
  Dim2Walk walk(text, store.delim);
  for (uint64_t i = 0; i < chunk.rows; ++i) {
    const uint64_t at = chunk.firstDim2 + i;
    dim2s.push_back(chunk.byRuns ? walk.next(store.dim2Size[at])
                                 : text + store.dim2[at]);
  }
  return dim2s;
}

std::string describeDelimiter(char d) {
  switch (d) {
    case '\t':
      return "tab";
    case ' ':
      return "space";
    case '\0':
      return "the NUL byte (an empty -d value)";
    default:
      break;
  }
  const auto u = static_cast<unsigned char>(d);
  if (u > 32 && u < 127) return std::string("'") + d + "'";
  static const char kHex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kHex[u >> 4] + kHex[u & 15];
}

ChunkScanner::ChunkScanner(const ReadOptions& options, GroupIndex* index,
                           RowStore* rows, unsigned storeId, size_t probeBatch)
    : options_(options),
      probeBatch_(probeBatch == kBatchFollowsInput
                      ? kMinProbeBatch
                      : std::min(probeBatch, kProbeBatch)),
      batchFollowsInput_(probeBatch == kBatchFollowsInput),
      index_(index),
      rows_(rows),
      storeId_(storeId),
      probes_(index != nullptr) {
  rows_->delim = options.fieldDelimiter;
}

size_t ChunkScanner::probeBatchFor(uint64_t bytes) {
  return static_cast<size_t>(std::clamp<uint64_t>(
      bytes / (uint64_t{16} * 36), kMinProbeBatch, kProbeBatch));
}

void ChunkScanner::scan(const char* text, size_t size, bool first,
                        ChunkRows* out) {
  if (batchFollowsInput_) {
    bytesScanned_ += size;
    probeBatch_ = probeBatchFor(bytesScanned_);
  }
  out->store = storeId_;
  out->firstRow = rows_->prob.size();
  out->dim2Begin = rows_->dim2Text.size();
  out->rows = 0;
  out->lines = 0;
  if (index_ == nullptr) probes_.clear();  // keyRuns(): this chunk's only
  const size_t probesBefore = probes_.size();
  // The dim2s are written as the last chunk kept them.
  const bool bySize = index_ != nullptr && lastByRuns_;
  out->firstDim2 = bySize ? rows_->dim2Size.size() : rows_->dim2.size();
  const size_t runTextBefore = runText_.size();
  const size_t longKeysBefore = probes_.longKeys();
  const bool ok = scanLines(text, size, first, bySize, out);
  out->rows = rows_->prob.size() - out->firstRow;
  out->byRuns = false;
  out->firstGroup = out->firstRow;
  out->runs = 0;
  if (index_ == nullptr) return;
  // The chunk's groups are kept by run when its runs average two rows or
  // more; they reach the store when its probes are resolved.
  const uint64_t runs = probes_.size() - probesBefore;
  out->byRuns = runs * 2 <= out->rows;
  lastByRuns_ = out->byRuns;
  if (out->byRuns != bySize) rewriteDim2s(probesBefore, runTextBefore, out);
  if (out->byRuns) {
    out->firstGroup = rows_->runs.size() + runsAhead_;
    out->runs = runs;
    runsAhead_ += runs;
  } else {
    out->firstGroup = rows_->group.size() + groupsAhead_;
    groupsAhead_ += out->rows;
  }
  waiting_.push_back(Waiting{runs, out->rows, out->byRuns});
  if (!ok) return;
  // A probe keeps the first bytes of its key and points into the chunk for
  // the rest, which the caller reuses: a chunk with longer keys is resolved
  // at once.
  const bool longKeys = probes_.longKeys() > longKeysBefore;
  if (longKeys || probes_.size() >= probeBatch_) flush();
}

void ChunkScanner::rewriteDim2s(size_t probesBefore, size_t runTextBefore,
                                ChunkRows* out) {
  const uint64_t rows = out->rows;
  const char* const text = rows_->dim2Text.data() + out->dim2Begin;
  if (out->byRuns) {
    // Offsets to lengths, and each run's first offset.
    const uint32_t* const offset = rows_->dim2.data() + out->firstDim2;
    const auto textEnd =
        static_cast<uint64_t>(rows_->dim2Text.size() - out->dim2Begin);
    uint8_t* const size = rows_->dim2Size.extend(rows);
    for (uint64_t i = 0; i < rows; ++i) {
      const uint64_t next = i + 1 < rows ? offset[i + 1] : textEnd;
      size[i] = static_cast<uint8_t>(
          std::min<uint64_t>(next - offset[i] - 1, kLongDim2));
    }
    uint64_t row = 0;
    for (size_t j = probesBefore; j < probes_.size(); ++j) {
      runText_.push_back(row < rows ? offset[row] : 0);
      row += probes_[j].rows;
    }
    rows_->dim2.resize(out->firstDim2);
    out->firstDim2 = rows_->dim2Size.size();
    rows_->dim2Size.commit(rows);
  } else {
    // Lengths to offsets.
    const uint8_t* const size = rows_->dim2Size.data() + out->firstDim2;
    uint32_t* const offset = rows_->dim2.extend(rows);
    Dim2Walk walk(text, rows_->delim);
    for (uint64_t i = 0; i < rows; ++i) {
      offset[i] = static_cast<uint32_t>(walk.next(size[i]) - text);
    }
    runText_.resize(runTextBefore);
    rows_->dim2Size.resize(out->firstDim2);
    out->firstDim2 = rows_->dim2.size();
    rows_->dim2.commit(rows);
  }
}

void ChunkScanner::flush() {
  if (probes_.size() > 0 && index_ != nullptr) resolveGroups();
  probes_.clear();
  runText_.clear();
  waiting_.clear();
  groupsAhead_ = 0;
  runsAhead_ = 0;
}

bool ChunkScanner::scanLines(const char* text, size_t size, bool first,
                             bool bySize, ChunkRows* out) {
  if (options_.columns.set) {
    return scanChosenColumns(text, size, first, bySize, out);
  }
  const char* const base = text;
  const char delim = options_.fieldDelimiter;
  SeparatorScanner scan(base, size, delim);
  // Whether offset i is a line end (a '\n' or the end of the text).
  const auto endsLine = [base, size](size_t i) {
    return i >= size || base[i] == '\n';
  };
  bool lineEnd = false;
  size_t line = 0;  // offset of the current line
  RowSink sink(rows_, size, delim, index_, &probes_, &runText_, bySize);
  LineCount count{&sink, out};
  uint64_t& lineNo = count.lineNo;
  const auto fail = [&count](std::string what) {
    return count.fail(std::move(what));
  };

  if (first && options_.hasHeader) {
    ++lineNo;
    size_t s = scan.next(&lineEnd);
    if (s > line || !lineEnd) {
      // Field 0 always exists on a non-empty line; field 1 when a delimiter
      // follows field 0 and is not the line's last byte.
      out->dim1Header = std::string(base + line, s - line);
      while (!lineEnd) {
        const size_t f = s + 1;
        s = scan.next(&lineEnd);
        if (!out->dim2Header && !(s == f && lineEnd)) {
          out->dim2Header = std::string(base + f, s - f);
        }
      }
    }
    line = s + 1;
  }

  while (line < size) {
    ++lineNo;
    const size_t start = line;
    const size_t s1 = scan.next(&lineEnd);
    if (lineEnd) {
      // No delimiter: an empty line (skipped) or a line of one field.
      if (s1 == start || (s1 == start + 1 && base[start] == '\r')) {
        line = s1 + 1;
        continue;
      }
      return fail(fieldCountError(1, delim));
    }
    if (s1 == start && base[start] == '\r' && endsLine(start + 1)) {
      // A line of a lone "\r" when '\r' is the delimiter: skipped too.
      line = scan.next(&lineEnd) + 1;
      continue;
    }
    const size_t s2 = scan.next(&lineEnd);
    if (lineEnd || endsLine(s2 + 1)) {
      // A delimiter at the end of a line starts no further field.
      return fail(fieldCountError(lineEnd && s2 == s1 + 1 ? 1 : 2, delim));
    }

    // Fields from index 2 on: the last that holds more than white space
    // gives the probability.
    bool haveProb = false;
    double prob = 0.0;
    size_t f = s2 + 1;
    for (;;) {
      const size_t s = scan.next(&lineEnd);
      double v;
      if (fieldValue(base, base + f, base + s, &v)) {
        prob = v;
        haveProb = true;
      }
      if (lineEnd) {
        line = s + 1;
        break;
      }
      if (endsLine(s + 1)) {  // trailing delimiter: no further field
        scan.next(&lineEnd);
        line = s + 2;
        break;
      }
      f = s + 1;
    }
    if (!haveProb) {
      return fail("no probability: no field from the third on holds a number");
    }
    if (prob < 0) {
      return fail(
          "the probability is negative; probabilities must be 0 or more");
    }

    sink.add(base + start, s1 - start, base + s1 + 1, s2 - s1 - 1, prob);
  }
  count.finish();
  return true;
}

std::vector<std::string> firstLineFields(const char* text, size_t size,
                                         char delim) {
  // The pieces between delimiters, but for the last one when it is empty:
  // an empty line has no field, and a delimiter at the end of a line starts
  // no further one.
  std::vector<std::string> fields;
  SeparatorScanner scan(text, size, delim);
  bool lineEnd = false;
  for (size_t f = 0;;) {
    const size_t s = scan.next(&lineEnd);
    if (!(lineEnd && s == f)) fields.emplace_back(text + f, s - f);
    if (lineEnd) break;
    f = s + 1;
  }
  return fields;
}

bool ChunkScanner::scanChosenColumns(const char* text, size_t size,
                                     bool first, bool bySize,
                                     ChunkRows* out) {
  const char* const base = text;
  const char delim = options_.fieldDelimiter;
  const ColumnChoice& columns = options_.columns;
  const size_t needed = columns.last() + 1;
  SeparatorScanner scan(base, size, delim);
  bool lineEnd = false;
  size_t line = 0;
  std::vector<size_t> starts, ends;  // the fields of the current line
  RowSink sink(rows_, size, delim, index_, &probes_, &runText_, bySize);
  LineCount count{&sink, out};
  uint64_t& lineNo = count.lineNo;
  const auto fail = [&count](std::string what) {
    return count.fail(std::move(what));
  };
  // Cuts the line at `line` into fields; returns the offset after it.
  const auto cutLine = [&]() {
    starts.clear();
    ends.clear();
    size_t f = line;
    for (;;) {
      const size_t s = scan.next(&lineEnd);
      starts.push_back(f);
      ends.push_back(s);
      if (lineEnd) return s + 1;
      if (s + 1 >= size || base[s + 1] == '\n') {  // trailing delimiter
        scan.next(&lineEnd);
        return s + 2;
      }
      f = s + 1;
    }
  };

  if (first && options_.hasHeader) {
    ++lineNo;
    const size_t next = cutLine();
    const bool empty = ends[0] == starts[0] && starts.size() == 1;
    if (!empty && columns.byName) {
      out->dim1Header =
          std::string(base + starts[columns.index[0]],
                      ends[columns.index[0]] - starts[columns.index[0]]);
      out->dim2Header =
          std::string(base + starts[columns.index[1]],
                      ends[columns.index[1]] - starts[columns.index[1]]);
    }
    line = next;
  }

  while (line < size) {
    ++lineNo;
    const size_t start = line;
    line = cutLine();
    const size_t lineEndAt = ends.back();
    if (starts.size() == 1 &&
        (lineEndAt == start ||
         (lineEndAt == start + 1 && base[start] == '\r'))) {
      continue;  // an empty line, or one of a lone "\r" (also as delimiter)
    }
    if (starts.size() < needed) {
      return fail("found " + std::to_string(starts.size()) +
                  (starts.size() == 1 ? " field" : " fields") +
                  ", but --columns needs field " + std::to_string(needed));
    }
    const size_t p = columns.index[2];
    double prob = 0;
    if (!fieldValue(base, base + starts[p], base + ends[p], &prob)) {
      return fail("no probability: field " + std::to_string(p + 1) +
                  " holds no number");
    }
    if (prob < 0) {
      return fail(
          "the probability is negative; probabilities must be 0 or more");
    }
    const size_t k = columns.index[0];
    const size_t d = columns.index[1];
    sink.add(base + starts[k], ends[k] - starts[k], base + starts[d],
             ends[d] - starts[d], prob);
  }
  count.finish();
  return true;
}

void ChunkScanner::resolveGroups() {
  // Each partition's probes stand together: they are resolved a partition
  // at a time, threads starting at different partitions.
  constexpr unsigned kParts = GroupIndex::kPartitions;
  KeyProbe* parts[kParts];
  uint32_t counts[kParts];
  for (unsigned p = 0; p < kParts; ++p) {
    parts[p] = probes_.part(p).data();
    counts[p] = static_cast<uint32_t>(probes_.part(p).size());
  }
  index_->resolveParts(parts, counts, (storeId_ * 7u) % kParts);
  // The probes are the runs of the chunks waiting, in order: each chunk's
  // runs go to the store as runs, or every row of a run gets its group.
  size_t j = 0;
  const uint32_t* text = runText_.data();  // the runs' of run chunks
  for (const Waiting& w : waiting_) {
    if (w.byRuns) {
      GroupRun* const run = rows_->runs.extend(w.probes);
      for (uint64_t k = 0; k < w.probes; ++k) {
        const KeyProbe& q = probes_[j++];
        run[k] = GroupRun{q.group(), q.rows, text[k]};
      }
      rows_->runs.commit(w.probes);
      text += w.probes;
    } else {
      uint32_t* const group = rows_->group.extend(w.rows);
      size_t r = 0;
      for (uint64_t k = 0; k < w.probes; ++k) {
        const KeyProbe& q = probes_[j++];
        const uint32_t g = q.group();
        for (uint32_t i = 0; i < q.rows; ++i) group[r++] = g;
      }
      rows_->group.commit(w.rows);
    }
  }
}

}  // namespace wp2d
