/*
 * Splits the input and its rows among several receivers by ranges of keys, and puts the rows
 * together again on the receiving side. Shares of the file are moved to line starts, and weighted
 * key samples are turned into splitters, the borders between key ranges. RowRouter writes each
 * chunk's rows into one buffer per range, as pieces with a small header; RowCollector parses such
 * buffers into one store per worker and looks up the groups in a shared index. Its finish() must
 * follow the last add(), since it sorts the pieces by sender and chunk and so makes the chunk
 * order independent of arrival.
 */
#include "row_routing.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "copy_bytes.h"
#include "key_order.h"

namespace wp2d {
namespace {

// A piece starts with the chunk index and the count of bytes after the header, 8 bytes each,
// lowest byte first.
constexpr size_t kPieceHeader = 16;
constexpr size_t kNoPiece = SIZE_MAX;

// Shifting instead of copying memory makes the bytes the same on any processor; loadLittle8 reads
// them back.
void putLittle64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<char>(static_cast<unsigned char>(v >> (8 * i)));
  }
}

}  // namespace

// The first size % ranks shares get one byte more, so the shares join without gap or overlap. Size
// 10 over 3 ranks gives [0, 4), [4, 7) and [7, 10). `ranks` must not be 0.
void nominalShare(uint64_t size, unsigned rank, unsigned ranks, uint64_t* begin,
                  uint64_t* end) {
  const uint64_t part = size / ranks;
  const uint64_t longer = size % ranks;  // shares one byte longer
  *begin = part * rank + std::min<uint64_t>(rank, longer);
  *end = *begin + part + (rank < longer ? 1 : 0);
}

// Finds the first line start at or after `offset`. Neighbouring shares that pass their common
// border get the same answer, so each line falls to exactly one of them.
bool lineStartFrom(const ReadAtFn& read, uint64_t offset, uint64_t size,
                   uint64_t* start, std::string* err) {
  if (offset == 0 || offset >= size) {
    *start = std::min(offset, size);
    return true;
  }
  constexpr size_t kBlock = size_t{64} << 10;
  std::unique_ptr<char[]> block(new char[kBlock]);
  // Starts one byte early so that a line beginning exactly at `offset` is found. In "ab\ncd\n",
  // offset 3 sees the line feed at 2 and gives 3; offset 4 finds the one at 5 and gives 6, the
  // end.
  for (uint64_t at = offset - 1; at < size;) {
    size_t got = 0;
    if (!read(block.get(), kBlock, at, &got, err)) return false;
    if (got == 0) break;
    const void* lf = std::memchr(block.get(), '\n', got);
    if (lf != nullptr) {
      *start =
          at +
          static_cast<uint64_t>(static_cast<const char*>(lf) - block.get()) + 1;
      return true;
    }
    at += got;
  }
  *start = size;
  return true;
}

// Sorts its own copy of the views, whose text must stay alive during the call; the samples own
// their keys. Repeated keys are kept, so a frequent key is picked more often.
std::vector<KeySample> pickSamples(std::vector<std::string_view> keys,
                                   size_t count, uint64_t rows) {
  std::vector<KeySample> samples;
  if (keys.empty() || count == 0) return samples;
  std::sort(keys.begin(), keys.end(), bytesLess);
  const size_t n = std::min(count, keys.size());
  for (size_t i = 0; i < n; ++i) {
    // The middle of the i-th of n equal parts.
    const size_t at = static_cast<size_t>((uint64_t{2} * i + 1) * keys.size() /
                                          (uint64_t{2} * n));
    KeySample s;
    s.key.assign(keys[at]);
    // Spreads `rows` over the samples: 10 rows over 3 give 4, 3 and 3. The minimum of 1 keeps a
    // sample from losing all weight when there are fewer rows than samples.
    s.weight = std::max<uint64_t>(1, rows / n + (i < rows % n ? 1 : 0));
    samples.push_back(std::move(s));
  }
  return samples;
}

void appendSamples(const std::vector<KeySample>& samples, std::string* out) {
  char word[8];
  for (const KeySample& s : samples) {
    putLittle64(word, s.weight);
    out->append(word, 8);
    putLittle64(word, s.key.size());
    out->append(word, 8);
    out->append(s.key);
  }
}

// Reverses appendSamples and checks each length against the bytes left before using it. On false,
// *out still holds the samples read before the bad one.
bool readSamples(std::string_view bytes, std::vector<KeySample>* out) {
  while (!bytes.empty()) {
    if (bytes.size() < 16) return false;
    KeySample s;
    s.weight = loadLittle8(bytes.data());
    const uint64_t size = loadLittle8(bytes.data() + 8);
    bytes.remove_prefix(16);
    if (size > bytes.size()) return false;
    s.key.assign(bytes.substr(0, static_cast<size_t>(size)));
    bytes.remove_prefix(static_cast<size_t>(size));
    out->push_back(std::move(s));
  }
  return true;
}

std::vector<std::string> chooseSplitters(std::vector<KeySample> samples,
                                         unsigned parts) {
  std::vector<std::string> splitters(parts > 0 ? parts - 1 : 0);
  if (samples.empty() || splitters.empty()) return splitters;
  // Weight breaks ties between equal keys, so the result does not depend on the order in which the
  // samples were gathered.
  std::sort(samples.begin(), samples.end(),
            [](const KeySample& a, const KeySample& b) {
              if (bytesLess(a.key, b.key)) return true;
              if (bytesLess(b.key, a.key)) return false;
              return a.weight < b.weight;
            });
  uint64_t total = 0;
  for (const KeySample& s : samples) total += s.weight;
  const uint64_t part = total / parts;
  const uint64_t rest = total % parts;
  size_t at = 0;
  uint64_t running = samples[0].weight;
  for (unsigned j = 1; j < parts; ++j) {
    // floor(total * j / parts), without overflow (rest * j < parts^2).
    const uint64_t reach = part * j + rest * j / parts;
    // `at` and `running` carry over from one splitter to the next, as `reach` never falls. Four
    // samples a, b, c, d of weight 1 in 2 parts give reach 2 and splitter b. One heavy key may
    // satisfy several reaches and fill several splitters; the ranges between equal splitters then
    // receive nothing.
    while (running < reach && at + 1 < samples.size()) {
      ++at;
      running += samples[at].weight;
    }
    splitters[j - 1] = samples[at].key;
  }
  return splitters;
}

// Counts the splitters that are not greater than the key, so a key equal to a splitter belongs to
// the range on its right. Equal keys always get the same owner.
unsigned ownerOf(std::string_view key,
                 const std::vector<std::string>& splitters) {
  const auto it = std::upper_bound(
      splitters.begin(), splitters.end(), key,
      [](std::string_view k, const std::string& s) { return bytesLess(k, s); });
  return static_cast<unsigned>(it - splitters.begin());
}

// Keeps the pointer to the splitters, which must outlive the router. There is one buffer more than
// there are splitters.
RowRouter::RowRouter(char delim, const std::vector<std::string>* splitters)
    : delim_(delim),
      splitters_(splitters),
      buffers_(splitters->size() + 1),
      pieceStart_(splitters->size() + 1, kNoPiece) {}

uint64_t RowRouter::largest() const {
  uint64_t most = 0;
  for (const BigArray<char>& b : buffers_)
    most = std::max<uint64_t>(most, b.size());
  return most;
}

void RowRouter::clear() {
  for (BigArray<char>& b : buffers_) b.clear();
  bytes_ = 0;
}

// Appends one chunk's rows to the buffers of their owners. The owner is looked up once per run,
// since all rows of a run share the key.
void RowRouter::add(size_t chunkIndex, const BigArray<KeyProbe>& runs,
                    const RowStore& store, const ChunkRows& rows) {
  const double* const prob = store.prob.data() + rows.firstRow;
  const uint32_t* const dim2 = store.dim2.data() + rows.firstDim2;
  const char* const text = store.dim2Text.data() + rows.dim2Begin;
  uint64_t row = 0;
  for (const KeyProbe& run : runs) {
    const char* const key = run.bytes();
    const unsigned d = ownerOf(std::string_view(key, run.size), *splitters_);
    BigArray<char>& out = buffers_[d];
    if (pieceStart_[d] == kNoPiece) {
      // Holds an offset and not a pointer, because the buffer may move as it grows. A piece is
      // opened at the first run for a receiver, so receivers without a run in this chunk get no
      // header.
      pieceStart_[d] = out.size();
      char* const head = out.extend(kPieceHeader);
      putLittle64(head, chunkIndex);
      putLittle64(head + 8, 0);
      out.commit(kPieceHeader);
    }
    for (uint32_t k = 0; k < run.rows && row < rows.rows; ++k, ++row) {
      const char* const value = text + dim2[row];
      // This search has no end bound: it relies on a delimiter following every dim2 text in the
      // store.
      const auto* end = static_cast<const char*>(rawmemchr(value, delim_));
      const auto dim2Size = static_cast<size_t>(end - value);
      // Key, delimiter, dim2, delimiter and 8 bytes of probability: key "ab" with dim2 "x" takes
      // 13 bytes.
      const size_t size = run.size + 1 + dim2Size + 1 + 8;
      char* w = out.extend(size);
      std::memcpy(w, key, run.size);
      w += run.size;
      *w++ = delim_;
      std::memcpy(w, value, dim2Size + 1);  // with the delimiter after it
      w += dim2Size + 1;
      uint64_t bits;
      std::memcpy(&bits, &prob[row], 8);
      putLittle64(w, bits);
      out.commit(size);
      bytes_ += size;
    }
  }
  // The length of a piece is known only now and replaces the 0 written when it was opened.
  // Resetting the start makes the next chunk open a piece of its own.
  for (size_t d = 0; d < buffers_.size(); ++d) {
    if (pieceStart_[d] == kNoPiece) continue;
    BigArray<char>& out = buffers_[d];
    putLittle64(out.data() + pieceStart_[d] + 8,
                out.size() - pieceStart_[d] - kPieceHeader);
    bytes_ += kPieceHeader;
    pieceStart_[d] = kNoPiece;
  }
}

RowCollector::RowCollector(char delim, unsigned workers, LoadedInput* in,
                           GroupIndex::SeedSource seeds)
    : delim_(delim), in_(in), scratch_(workers) {
  in->index = seeds ? std::make_unique<GroupIndex>(std::move(seeds))
                    : std::make_unique<GroupIndex>();
  in->stores = std::vector<RowStore>(workers);
  for (RowStore& store : in->stores) store.delim = delim;
}

// Takes a buffer of whole pieces. Scratch and store belong to the worker and are used without a
// lock, so calls running at the same time need different workers. Pieces before a bad one stay
// added.
bool RowCollector::add(unsigned sender, const char* data, size_t size,
                       unsigned worker) {
  while (size > 0) {
    if (size < kPieceHeader) return false;
    const uint64_t chunk = loadLittle8(data);
    const uint64_t bytes = loadLittle8(data + 8);
    if (bytes > size - kPieceHeader) return false;
    if (!addPiece(sender, chunk, data + kPieceHeader,
                  static_cast<size_t>(bytes), worker)) {
      return false;
    }
    data += kPieceHeader + bytes;
    size -= kPieceHeader + static_cast<size_t>(bytes);
  }
  return true;
}

bool RowCollector::addPiece(unsigned sender, uint64_t chunk, const char* data,
                            size_t size, unsigned worker) {
  Scratch& s = scratch_[worker];
  RowStore& store = in_->stores[worker];
  Piece piece;
  piece.sender = sender;
  piece.chunk = chunk;
  ChunkRows& c = piece.rows;
  c.store = worker;
  c.firstRow = store.prob.size();
  c.firstGroup = store.group.size();
  c.dim2Begin = store.dim2Text.size();
  c.firstDim2 = store.dim2.size();
  // A record takes at least 10 bytes, and its dim2 text with the delimiter
  // fewer bytes than the record.
  const size_t maxRows = size / 10 + 1;
  // Reserves for the worst case up front, so the loop can write through plain pointers; the
  // commits below keep just what was filled.
  double* const probOut = store.prob.extend(maxRows);
  uint32_t* const dim2Out = store.dim2.extend(maxRows);
  char* const textOut = store.dim2Text.extend(size);
  size_t rows = 0;
  size_t textEnd = 0;
  s.runs.clear();
  const char* const end = data + size;
  const char* prevKey = nullptr;
  size_t prevKeySize = 0;
  bool ok = true;
  for (const char* p = data; p < end;) {
    const auto* k = static_cast<const char*>(
        std::memchr(p, delim_, static_cast<size_t>(end - p)));
    if (k == nullptr) {
      ok = false;
      break;
    }
    const auto* v = static_cast<const char*>(
        std::memchr(k + 1, delim_, static_cast<size_t>(end - k - 1)));
    if (v == nullptr || end - v < 9) {
      ok = false;
      break;
    }
    const auto keySize = static_cast<size_t>(k - p);
    const auto dim2Size = static_cast<size_t>(v - k - 1);
    std::memcpy(textOut + textEnd, k + 1, dim2Size + 1);
    dim2Out[rows] = static_cast<uint32_t>(textEnd);
    textEnd += dim2Size + 1;
    const uint64_t bits = loadLittle8(v + 1);
    std::memcpy(&probOut[rows], &bits, 8);
    ++rows;
    // Compares with the previous key only, so a key that returns after another one starts a new
    // run. Runs point into `data`, which must therefore stay valid until resolve() is done.
    if (prevKey == nullptr || keySize != prevKeySize ||
        std::memcmp(p, prevKey, keySize) != 0) {
      KeyProbe run;
      run.hash = in_->index->hash(p, keySize);
      run.setKey(p, static_cast<uint32_t>(keySize));  // resolved below
      run.rows = 0;
      s.runs.push_back(run);
      prevKey = p;
      prevKeySize = keySize;
    }
    ++s.runs.back().rows;
    // Steps over the 8 probability bytes without searching them, as they may contain the
    // delimiter's value.
    p = v + 9;
  }
  // Also reached after a bad record: the rows before it are committed and get their groups, so the
  // store's arrays keep matching lengths.
  store.prob.commit(rows);
  store.dim2.commit(rows);
  store.dim2Text.commit(textEnd);
  c.rows = rows;
  resolve(&s, &store, c.firstRow);
  s.pieces.push_back(std::move(piece));
  return ok;
}

// Sorts the runs by index partition with a counting sort, resolves them to groups, and writes one
// group per row in the original order. The rows' probabilities must be committed first, since the
// row count comes from their array.
void RowCollector::resolve(Scratch* s, RowStore* store, uint64_t firstRow) {
  constexpr unsigned kParts = GroupIndex::kPartitions;
  s->partitionStart.assign(kParts + 1, 0);
  for (const KeyProbe& p : s->runs) {
    ++s->partitionStart[GroupIndex::partitionOf(p.hash) + 1];
  }
  // Turns counts into starts: counts 2, 0, 1 become 0, 2, 2, 3.
  for (unsigned p = 0; p < kParts; ++p) {
    s->partitionStart[p + 1] += s->partitionStart[p];
  }
  s->byPartition.resize(s->runs.size());
  s->origin.resize(s->runs.size());
  {
    // A copy advances while placing, because resolveSorted still needs the original starts.
    std::vector<uint32_t> fill(s->partitionStart.begin(),
                               s->partitionStart.end() - 1);
    for (size_t j = 0; j < s->runs.size(); ++j) {
      const uint32_t at = fill[GroupIndex::partitionOf(s->runs[j].hash)]++;
      s->byPartition[at] = s->runs[j];
      s->origin[at] = static_cast<uint32_t>(j);
    }
  }
  in_->index->resolveSorted(
      s->byPartition.data(), s->partitionStart.data(),
      static_cast<unsigned>((static_cast<size_t>(s - scratch_.data()) * 7u) %
                            kParts));
  for (size_t at = 0; at < s->byPartition.size(); ++at) {
    s->runs[s->origin[at]].hash = s->byPartition[at].hash;  // the group now
  }
  const size_t rows = store->prob.size() - static_cast<size_t>(firstRow);
  uint32_t* const group = store->group.extend(rows);
  size_t r = 0;
  for (const KeyProbe& p : s->runs) {
    const uint32_t g = p.group();
    for (uint32_t k = 0; k < p.rows; ++k) group[r++] = g;
  }
  store->group.commit(rows);
}

void RowCollector::finish() {
  std::vector<Piece> all;
  for (Scratch& s : scratch_) {
    for (Piece& p : s.pieces) all.push_back(std::move(p));
    s = Scratch();
  }
  // Arrival order and worker vary between executions; sender and chunk do not.
  std::sort(all.begin(), all.end(), [](const Piece& a, const Piece& b) {
    return a.sender != b.sender ? a.sender < b.sender : a.chunk < b.chunk;
  });
  in_->chunks.clear();
  in_->rows = 0;
  for (Piece& p : all) {
    // The index is the chunk's position after sorting, so it can be given only here.
    p.rows.index = in_->chunks.size();
    in_->rows += p.rows.rows;
    in_->chunks.push_back(std::move(p.rows));
  }
  in_->index->finish();
}

}  // namespace wp2d
