#include "reader.h"

#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "copy_bytes.h"
#include "text.h"

namespace wp2d {
namespace {

uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

__extension__ typedef unsigned __int128 Uint128;

uint64_t mix(uint64_t a, uint64_t b) {
  const Uint128 product = static_cast<Uint128>(a) * (b ^ 0x9E3779B97F4A7C15ull);
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

uint64_t hashBytes(const char* p, size_t n) {
  uint64_t h = 0xA0761D6478BD642Full ^ n;
  while (n >= 8) {
    h = mix(h ^ load64(p), 0xE7037ED1A0B428DBull);
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    h = mix(h ^ tail, 0x8EBC6AF09C88C6E3ull);
  }
  return mix(h, 0x589965CC75374CC3ull);
}

// Maps dim1 texts to group numbers: open addressing over a power-of-two
// table kept at most half full. Each group's key is also copied into one
// contiguous arena, so that comparing a key touches a few cache lines
// instead of the group's first line somewhere in the text.
class GroupIndex {
 public:
  GroupIndex() : slots_(kInitialSlots, Slot{0, 0}), mask_(kInitialSlots - 1) {}

  // Returns the group of `key`, appending a new group to *groups if needed;
  // a new group's dim1 is its key's offset in the key arena.
  uint32_t findOrAdd(const char* key, size_t size,
                     std::vector<databydim1>* groups) {
    const uint64_t h = hashBytes(key, size);
    const uint32_t tag = static_cast<uint32_t>(h >> 32) | 1u;
    size_t i = static_cast<size_t>(h) & mask_;
    for (;;) {
      const Slot& slot = slots_[i];
      if (slot.tag == 0) break;
      if (slot.tag == tag) {
        const KeyRef& k = keys_[slot.group];
        if (k.size == size &&
            (size == 0 || std::memcmp(arena_.data() + k.at, key, size) == 0)) {
          return slot.group;
        }
      }
      i = (i + 1) & mask_;
    }
    const auto group = static_cast<uint32_t>(groups->size());
    groups->push_back(databydim1{arena_.size(), size, 0, kNoRun, kNoRun, 0});
    hashes_.push_back(h);
    keys_.push_back(KeyRef{arena_.size(), size});
    arena_.append(key, size);
    slots_[i] = Slot{tag, group};
    if (hashes_.size() * 2 > slots_.size()) grow();
    return group;
  }

  // The key bytes at `at` in the arena.
  const char* keyAt(uint64_t at) const { return arena_.data() + at; }

  // Hands over the arena of keys.
  BigArray<char> takeKeys() { return std::move(arena_); }

 private:
  static constexpr size_t kInitialSlots = 1024;

  struct Slot {
    uint32_t tag;  // high half of the hash, never 0; 0 marks an empty slot
    uint32_t group;
  };

  void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{0, 0});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.tag == 0) continue;
      size_t i = static_cast<size_t>(hashes_[s.group]) & mask_;
      while (slots_[i].tag != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  struct KeyRef {
    size_t at;  // in arena_
    size_t size;
  };

  std::vector<Slot> slots_;
  std::vector<uint64_t> hashes_;  // per group
  std::vector<KeyRef> keys_;      // per group
  BigArray<char> arena_;
  size_t mask_;
};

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

std::string linePrefix(std::string_view fileName, uint64_t line) {
  std::string s = "Error: ";
  s.append(fileName);
  s += ", line ";
  s += std::to_string(line);
  s += ": ";
  return s;
}

// Finds, in order, every byte of the text that is either the field
// delimiter or a line feed. Works a 64-byte block at a time: one bit mask of
// separator positions per block, consumed lowest bit first.
uint64_t blockMasksPortable(const char* p, char delim, uint64_t* lineEnds) {
#if defined(__SSE2__)
  const __m128i d = _mm_set1_epi8(delim);
  const __m128i n = _mm_set1_epi8('\n');
  uint64_t any = 0, ends = 0;
  for (size_t k = 0; k < 4; ++k) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i nl = _mm_cmpeq_epi8(v, n);
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, d), nl);
    any |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit)))
           << (16 * k);
    ends |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(nl)))
            << (16 * k);
  }
  *lineEnds = ends;
  return any;
#else
  uint64_t any = 0, ends = 0;
  for (int i = 0; i < 64; ++i) {
    if (p[i] == '\n') ends |= uint64_t{1} << i;
    if (p[i] == delim || p[i] == '\n') any |= uint64_t{1} << i;
  }
  *lineEnds = ends;
  return any;
#endif
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) uint64_t blockMasksAvx2(const char* p,
                                                        char delim,
                                                        uint64_t* lineEnds) {
  const __m256i d = _mm256_set1_epi8(delim);
  const __m256i n = _mm256_set1_epi8('\n');
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i nlLo = _mm256_cmpeq_epi8(lo, n);
  const __m256i nlHi = _mm256_cmpeq_epi8(hi, n);
  const auto bits = [](int m) {
    return static_cast<uint64_t>(static_cast<uint32_t>(m));
  };
  *lineEnds =
      bits(_mm256_movemask_epi8(nlLo)) | bits(_mm256_movemask_epi8(nlHi)) << 32;
  return bits(_mm256_movemask_epi8(
             _mm256_or_si256(_mm256_cmpeq_epi8(lo, d), nlLo))) |
         bits(_mm256_movemask_epi8(
             _mm256_or_si256(_mm256_cmpeq_epi8(hi, d), nlHi)))
             << 32;
}

__attribute__((target("avx512bw"))) uint64_t blockMasksAvx512(
    const char* p, char delim, uint64_t* lineEnds) {
  const __m512i v = _mm512_loadu_si512(p);
  const uint64_t ends = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n'));
  *lineEnds = ends;
  return ends | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(delim));
}
#endif

// The widest block scan this processor runs.
BlockMasks pickBlockMasks() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw")) return blockMasksAvx512;
  if (__builtin_cpu_supports("avx2")) return blockMasksAvx2;
#endif
  return blockMasksPortable;
}

const BlockMasks kBlockMasks = pickBlockMasks();

}  // namespace

std::vector<BlockMasks> blockScannersForTest() {
  std::vector<BlockMasks> all = {blockMasksPortable};
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx2")) all.push_back(blockMasksAvx2);
  if (__builtin_cpu_supports("avx512bw")) all.push_back(blockMasksAvx512);
#endif
  return all;
}

namespace {

// How far ahead of the scan the text is fetched into the cache: the text
// lies in page-cache pages scattered in memory, where the hardware
// prefetcher loses the stream at every page boundary.
constexpr size_t kPrefetchAhead = 4096;

class SeparatorScanner {
 public:
  // Starts at offset `from`: separators before it are never reported.
  // (size and from are both offsets into text, named at every call.)
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
  SeparatorScanner(const char* text, size_t size, char delim, size_t from = 0)
      : text_(text), size_(size), delim_(delim), block_(from & ~size_t{63}) {
    if (block_ < size_) {
      load(block_);
      const uint64_t keep = ~uint64_t{0} << (from - block_);
      mask_ &= keep;
      lineEnds_ &= keep;
    }
  }

  // Offset of the next separator after the previous one, and whether it
  // ends a line; the end of the text counts as a line end.
  size_t next(bool* lineEnd) {
    while (mask_ == 0) {
      block_ += 64;
      if (block_ >= size_) {
        *lineEnd = true;
        return size_;
      }
      load(block_);
    }
    const auto bit = static_cast<unsigned>(__builtin_ctzll(mask_));
    *lineEnd = (lineEnds_ >> bit) & 1;
    mask_ &= mask_ - 1;
    return block_ + bit;
  }

 private:
  // Separator and line-end masks of the 64 bytes at `at`.
  void load(size_t at) {
    const char* p = text_ + at;
    if (at + 64 <= size_) {
      __builtin_prefetch(p + kPrefetchAhead);
      __builtin_prefetch(p + kPrefetchAhead + 64);
      mask_ = kBlockMasks(p, delim_, &lineEnds_);
      return;
    }
    // The last, partial block: copied so no byte past the text is read.
    char tail[64];
    const size_t n = size_ - at;
    std::memcpy(tail, p, n);
    std::memset(tail + n, 0, 64 - n);
    const uint64_t keep = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
    mask_ = kBlockMasks(tail, delim_, &lineEnds_) & keep;
    lineEnds_ &= keep;
  }

  const char* text_;
  size_t size_;
  char delim_;
  size_t block_;
  uint64_t mask_ = 0;
  uint64_t lineEnds_ = 0;
};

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

// The number a probability field yields, if it holds more than white space.
// The field ends at `end`, at least kFractionWindow bytes into the text for
// the quickest conversion to apply.
bool fieldValue(const char* base, const char* p, const char* end,
                double* value) {
  if ((end - base >= kFractionWindow && parseFractionField(p, end, value)) ||
      parseSimpleDecimal(p, end, value)) {
    return true;
  }
  const std::optional<double> v =
      parseProbability(std::string_view(p, static_cast<size_t>(end - p)));
  if (!v) return false;
  *value = *v;
  return true;
}

// A line number and a field count, both from the caller's named locals.
// NOLINTBEGIN(bugprone-easily-swappable-parameters)
std::string fieldCountError(std::string_view fileName, uint64_t lineNo,
                            int fields, char delim) {
  // NOLINTEND(bugprone-easily-swappable-parameters)
  std::string e = linePrefix(fileName, lineNo) + "found " +
                  (fields == 1 ? "1 field" : "2 fields") +
                  ", but a data line needs 3 (first dimension, second "
                  "dimension, probability)";
  if (fields == 1) {
    e += "; the field delimiter is " + describeDelimiter(delim) +
         ": if the file uses another, give it with -d";
  }
  return e;
}

// Appends row notes through plain pointers into room set aside a block at
// a time; finish() makes them part of the arrays.
class NoteWriter {
 public:
  explicit NoteWriter(RowNotes* notes) : notes_(notes) {}

  // (A swapped call narrows a double to uint16_t, which -Wconversion
  // rejects.)
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
  void add(double prob, uint16_t step) {
    if (room_ == 0) makeRoom();
    *prob_++ = prob;
    *step_++ = step;
    --room_;
    ++pending_;
  }

  // Rows noted so far.
  uint64_t rows() const { return notes_->prob.size() + pending_; }

  void finish() {
    notes_->prob.commit(pending_);
    notes_->step.commit(pending_);
    pending_ = 0;
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 16;

  void makeRoom() {
    finish();
    prob_ = notes_->prob.extend(kBlock);
    step_ = notes_->step.extend(kBlock);
    room_ = kBlock;
  }

  RowNotes* notes_;
  double* prob_ = nullptr;
  uint16_t* step_ = nullptr;
  size_t room_ = 0;
  size_t pending_ = 0;
};

}  // namespace

struct InputScanner::State {
  State(const ReadOptions& o, std::string_view name, ScanResult* result)
      : options(o), fileName(name), out(result), notes(&result->notes) {}

  ReadOptions options;
  std::string fileName;
  ScanResult* out;
  GroupIndex index;
  NoteWriter notes;
  uint64_t lineNo = 0;
  bool started = false;  // the first line (maybe the header) was seen
  bool haveRun = false;
  uint32_t runGroup = 0;
  uint64_t runRows = 0;
  uint64_t prevDim2 = 0;  // dim2 offset of the previous data line
  // The previous data line's key, as kept in the key arena.
  const char* prevKey = nullptr;
  size_t prevKeySize = 0;

  void closeRun() {
    if (haveRun) {
      out->runs.back().rows = runRows;
      out->groups[runGroup].rows += runRows;
    }
  }

  bool scan(std::string_view text, std::string* err);
};

InputScanner::InputScanner(const ReadOptions& options,
                           std::string_view fileName, ScanResult* out)
    : state_(std::make_unique<State>(options, fileName, out)) {}

InputScanner::~InputScanner() = default;

bool InputScanner::feed(std::string_view chunk, bool last, size_t* used,
                        std::string* err) {
  size_t size = chunk.size();
  if (!last) {
    const void* nl = memrchr(chunk.data(), '\n', size);
    size =
        nl == nullptr
            ? 0
            : static_cast<size_t>(static_cast<const char*>(nl) - chunk.data()) +
                  1;
  }
  *used = size;
  return size == 0 || state_->scan(chunk.substr(0, size), err);
}

void InputScanner::finish() {
  State& st = *state_;
  st.notes.finish();
  st.closeRun();
  st.haveRun = false;
  st.out->keys = st.index.takeKeys();
  st.out->rows = 0;
  for (const databydim1& g : st.out->groups) st.out->rows += g.rows;
}

bool InputScanner::State::scan(std::string_view text, std::string* err) {
  const char* const base = text.data();
  const size_t size = text.size();
  const char delim = options.fieldDelimiter;
  SeparatorScanner scan(base, size, delim);
  // Whether offset i is a line end (a '\n' or the end of the text).
  const auto endsLine = [base, size](size_t i) {
    return i >= size || base[i] == '\n';
  };
  bool lineEnd = false;

  size_t line = 0;  // offset of the current line
  // Each line's dim2 and its delimiter take fewer bytes than the line, so
  // the chunk's dim2 texts fit in room for `size` more bytes.
  out->dim2s.reserve(out->dim2s.size() + size);
  char* const dim2Base = out->dim2s.data();
  uint64_t dim2End = out->dim2s.size();
  const auto commitDim2s = [&] {
    out->dim2s.commit(dim2End - out->dim2s.size());
  };

  if (!started) {
    started = true;
    if (options.hasHeader) {
      ++lineNo;
      size_t s = scan.next(&lineEnd);
      if (s > line || !lineEnd) {
        // Field 0 always exists on a non-empty line; field 1 when a
        // delimiter follows field 0 and is not the line's last byte.
        out->dim1Header = std::string(text.substr(line, s - line));
        while (!lineEnd) {
          const size_t f = s + 1;
          s = scan.next(&lineEnd);
          if (!out->dim2Header && !(s == f && lineEnd)) {
            out->dim2Header = std::string(text.substr(f, s - f));
          }
        }
      }
      line = s + 1;
    }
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
      commitDim2s();
      *err = fieldCountError(fileName, lineNo, 1, delim);
      return false;
    }
    if (s1 == start && base[start] == '\r' && endsLine(start + 1)) {
      // A line of a lone "\r" when '\r' is the delimiter: skipped too.
      line = scan.next(&lineEnd) + 1;
      continue;
    }
    const size_t s2 = scan.next(&lineEnd);
    if (lineEnd || endsLine(s2 + 1)) {
      // A delimiter at the end of a line starts no further field.
      commitDim2s();
      *err = fieldCountError(fileName, lineNo, lineEnd && s2 == s1 + 1 ? 1 : 2,
                             delim);
      return false;
    }

    // Fields from index 2 on: the last that yields a number gives the
    // probability.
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
      commitDim2s();
      *err = linePrefix(fileName, lineNo) +
             "no probability: no field from the third on holds a number";
      return false;
    }

    const char* const key = base + start;
    const size_t keySize = s1 - start;
    uint32_t group = runGroup;
    bool newRun = !haveRun;
    if (!haveRun || keySize != prevKeySize ||
        !sameBytes(key, prevKey, keySize)) {
      group = index.findOrAdd(key, keySize, &out->groups);
      newRun = newRun || group != runGroup;
      // (The arena may have moved.)
      prevKey = index.keyAt(out->groups[group].dim1);
      prevKeySize = keySize;
    }

    // dim2, with the delimiter after it, goes to the dim2 texts.
    const size_t dim2Size = s2 - s1 - 1;
    const uint64_t dim2 = dim2End;
    copyBytes(dim2Base + dim2, base + s1 + 1, dim2Size);
    dim2Base[dim2 + dim2Size] = delim;
    dim2End += dim2Size + 1;

    uint64_t step = dim2 - prevDim2;
    if (newRun || step >= kMaxStep) {
      closeRun();
      if (out->runs.size() >= kNoRun) {
        commitDim2s();
        *err = linePrefix(fileName, lineNo) +
               "too many changes of the first dimension (over 4 billion)";
        return false;
      }
      const auto run = static_cast<uint32_t>(out->runs.size());
      out->runs.push_back(RowRun{dim2, 0, notes.rows(), group, kNoRun});
      databydim1& g = out->groups[group];
      if (g.firstRun == kNoRun) {
        g.firstRun = run;
      } else {
        out->runs[g.lastRun].nextRun = run;
      }
      g.lastRun = run;
      runGroup = group;
      runRows = 0;
      haveRun = true;
      step = 0;
    }
    ++runRows;
    prevDim2 = dim2;
    notes.add(prob, static_cast<uint16_t>(step));
  }
  commitDim2s();
  return true;
}

bool scanInput(std::string_view text, const ReadOptions& options,
               std::string_view fileName, ScanResult* out, std::string* err) {
  InputScanner scanner(options, fileName, out);
  size_t used = 0;
  if (!scanner.feed(text, true, &used, err)) return false;
  scanner.finish();
  return true;
}

bool scanPieces(const ReadPiece& read, size_t bufferSize,
                const ReadOptions& options, std::string_view fileName,
                ScanResult* out, std::string* err) {
  InputScanner scanner(options, fileName, out);
  size_t capacity = bufferSize > 0 ? bufferSize : 1;
  std::unique_ptr<char[]> buffer(new char[capacity]);
  size_t held = 0;  // bytes in the buffer not scanned yet
  for (;;) {
    size_t got = 0;
    if (!read(buffer.get() + held, capacity - held, &got, err)) return false;
    const bool last = got == 0;
    // What was held before ends in a partial line, so only a piece with a
    // line feed completes one (checking just the piece keeps a long line
    // that arrives in small pieces linear).
    const bool lineDone =
        last || std::memchr(buffer.get() + held, '\n', got) != nullptr;
    held += got;
    size_t used = 0;
    if (lineDone &&
        !scanner.feed(std::string_view(buffer.get(), held), last, &used, err)) {
      return false;
    }
    if (last) break;
    held -= used;
    std::memmove(buffer.get(), buffer.get() + used, held);
    if (held == capacity) {  // a line longer than the buffer
      std::unique_ptr<char[]> bigger(new char[capacity * 2]);
      std::memcpy(bigger.get(), buffer.get(), held);
      buffer = std::move(bigger);
      capacity *= 2;
    }
  }
  scanner.finish();
  return true;
}

namespace {

// Copies the rows of one run into out[0 .. run.rows) and returns the end of
// what it wrote.
idata* readRunRows(const RowRun& run, const RowNotes& notes, idata* out) {
  const double* const prob = notes.prob.data() + run.firstRow;
  const uint16_t* const step = notes.step.data() + run.firstRow;
  uint64_t dim2 = run.dim2;
  for (size_t i = 0; i < run.rows; ++i) {
    dim2 += step[i];
    out[i] = idata{prob[i], dim2};
  }
  return out + run.rows;
}

}  // namespace

void readGroupRows(const databydim1& group, const RunArray& runs,
                   const RowNotes& notes, RowArray* rows) {
  const size_t before = rows->size();
  rows->resize(before + group.rows);
  idata* w = rows->data() + before;
  for (uint32_t r = group.firstRun; r != kNoRun; r = runs[r].nextRun) {
    w = readRunRows(runs[r], notes, w);
  }
}

void placeRows(std::vector<databydim1>* groups, const RunArray& runs,
               const RowNotes& notes, RowArray* rows) {
  uint64_t next = 0;
  for (databydim1& g : *groups) {
    g.first = next;
    next += g.rows;
  }
  rows->resize(next);
  std::vector<uint64_t> fill(groups->size());
  for (size_t k = 0; k < groups->size(); ++k) fill[k] = (*groups)[k].first;
  for (const RowRun& run : runs) {
    idata* const start = rows->data() + fill[run.group];
    fill[run.group] =
        static_cast<uint64_t>(readRunRows(run, notes, start) - rows->data());
  }
}

}  // namespace wp2d
