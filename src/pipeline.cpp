#include "pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "big_array.h"
#include "console.h"
#include "distribution.h"
#include "draws.h"
#include "group_rows.h"
#include "input_file.h"
#include "libc_rand.h"
#include "loader.h"
#include "output_file.h"
#include "parallel.h"
#include "writer.h"

namespace wp2d {
namespace {

constexpr size_t kNone = SIZE_MAX;

// A range's output goes on to the ordered output once it holds this much:
// a megabyte less room for the pairs written past it (PendingPairs writes
// sixteen at a time), so that a text's buffer, which grows by doubling, is
// a megabyte, not two holding one.
constexpr size_t kDeliverAt = (size_t{1} << 20) - (size_t{16} << 10);

// What the middle stages found, for every group in key order.
struct Findings {
  std::atomic<size_t> overflowAt{kNone};  // first group whose sum overflows
  std::atomic<size_t> emptyAt{kNone};     // first group of total 0 (normalize)
  // The first draw that fails, in output order: replicate * groups + group.
  std::atomic<uint64_t> failedAt{UINT64_MAX};
  // Groups with fewer drawable rows than the count (without replacement).
  std::atomic<uint64_t> shortGroups{0};

  bool buildFailed() const {
    return overflowAt.load(std::memory_order_relaxed) != kNone ||
           emptyAt.load(std::memory_order_relaxed) != kNone;
  }
  bool anyFailure() const {
    return buildFailed() ||
           failedAt.load(std::memory_order_relaxed) != UINT64_MAX;
  }
};

// How the run draws.
struct RunPlan {
  DrawRules rules;
  bool drawing = false;  // count > 0 and within the pair limit
  char delim = '\t';
  uint32_t seed = 1;
  uint32_t replicates = 1;
  uint64_t firstGroup = 0;  // GroupSlice::firstGroup
};

// Builds one group's distribution in place: its rows sorted by probability
// and, for draws with replacement, their cumulative keys. Records a group
// that cannot be drawn from and returns false for it.
bool buildGroup(RowEntry* rows, size_t n, size_t rank, const RunPlan& plan,
                RowArray* scratch, double* maxKey, Findings* findings) {
  sortRows(rows, n, scratch);
  if (plan.rules.withoutReplacement) {
    if (plan.rules.normalize && drawableRows(rows, n) == 0) {
      atomicMin(&findings->emptyAt, rank);
      return false;
    }
    return true;
  }
  if (!buildCumulative(rows, n, maxKey)) {
    atomicMin(&findings->overflowAt, rank);
    return false;
  }
  if (plan.rules.normalize && !(*maxKey > 0)) {
    atomicMin(&findings->emptyAt, rank);
    return false;
  }
  return true;
}

// A worker's reusable memory.
struct Work {
  GroupRows rows;
  RowArray scratch;
  DrawScratch drawScratch;
  PendingPairs pending;
  OutputText text;

  // Adds one drawn pair to the text of piece `piece`, handed on to *out
  // about a megabyte at a time; the pairs still pending follow.
  void addPair(std::string_view prefix, std::string_view dim1,
               const char* dim2, char delim, OrderedOutput* out,
               size_t piece) {
    pending.add(prefix, dim1, dim2, delim, &text);
    if (text.size() >= kDeliverAt) out->deliver(piece, &text, false);
  }
};

// The draws of one built group, formatted into work->text and handed on
// as part of piece `piece` of *out about a megabyte at a time, so that a
// group of millions of draws needs no buffer of their size. *rng gives the
// group's generator values within replicate `replicate` (from 0) and is
// advanced past them.
void drawBuiltGroup(const LoadedInput& in, size_t rank, RowEntry* rows,
                    size_t n, double maxKey, const RunPlan& plan,
                    uint32_t replicate, std::string_view prefix,
                    LibcRandom* rng, Work* work, Findings* findings,
                    OrderedOutput* out, size_t piece) {
  const std::string_view dim1 = in.keyOfRank(rank);
  const auto onDraw = [&](const RowEntry& e) {
    work->addPair(prefix, dim1, e.dim2, plan.delim, out, piece);
  };
  uint64_t used = 0;
  const auto next = [rng, &used] {
    ++used;
    return rng->next();
  };
  if (plan.rules.withoutReplacement) {
    const size_t draws = drawWithoutReplacement(rows, n, plan.rules.count,
                                                next, &work->drawScratch,
                                                onDraw);
    if (draws < static_cast<size_t>(plan.rules.count) && replicate == 0) {
      findings->shortGroups.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  if (!drawWithReplacement(rows, n, maxKey, plan.rules.normalize,
                           plan.rules.count, next, &work->drawScratch,
                           onDraw)) {
    atomicMin(&findings->failedAt,
              uint64_t{replicate} * in.groups() + rank);
    rng->discard(static_cast<uint64_t>(plan.rules.count) - used);
  }
}

// Gathers, builds and draws one range of groups with replacement, in a run
// of one replicate, and delivers its lines as piece `piece` of the output.
void sampleRange(const LoadedInput& in, const GroupRange& range,
                 const RunPlan& plan, size_t piece, Work* work,
                 Findings* findings, OrderedOutput* out) {
  work->rows.gather(in, range);
  const auto count = static_cast<uint64_t>(plan.drawing ? plan.rules.count : 0);
  // Group k draws values k * count ... of the one sequence.
  LibcRandom rng(plan.seed);
  if (plan.drawing) rng.jump((plan.firstGroup + range.first) * count);
  for (size_t k = range.first; k < range.last; ++k) {
    RowEntry* const rows = work->rows.rows(k);
    const size_t n = work->rows.count(k);
    if (k + 1 < range.last) {
      // The next group's first rows, fetched while this one is built.
      const char* const next =
          reinterpret_cast<const char*>(work->rows.rows(k + 1));
      const size_t bytes =
          std::min<size_t>(work->rows.count(k + 1) * sizeof(RowEntry), 4096);
      for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(next + b);
    }
    double maxKey = 0;
    if (!buildGroup(rows, n, k, plan, &work->scratch, &maxKey, findings)) {
      rng.discard(count);
      continue;
    }
    if (!plan.drawing) continue;
    if (findings->anyFailure()) {
      // Nothing will be written: only whether a draw fails matters.
      if (!plan.rules.normalize &&
          !checkGroupDraws(maxKey, plan.rules.count, &rng)) {
        atomicMin(&findings->failedAt, uint64_t{k});
      }
      continue;
    }
    drawBuiltGroup(in, k, rows, n, maxKey, plan, 0, std::string_view(), &rng,
                   work, findings, out, piece);
  }
  work->pending.flush(&work->text);
  out->deliver(piece, &work->text, true);
}

// A group is shared by every worker when it has at least this many rows or
// draws: its sort and its draws are then split among them.
constexpr size_t kSharedGroupRows = size_t{1} << 17;
constexpr int32_t kSharedGroupDraws = int32_t{1} << 17;
// A shared group's draws are taken by the workers this many at a time.
constexpr uint64_t kShareDraws = uint64_t{1} << 16;

// Whether `range` is one group that every worker should share.
bool sharedGroup(const LoadedInput& in, const GroupRange& range,
                 const RunPlan& plan, unsigned workers) {
  return workers > 1 && range.last - range.first == 1 &&
         (in.rowsOfRank(range.first) >= kSharedGroupRows ||
          (plan.drawing && plan.rules.count >= kSharedGroupDraws));
}

// Where part p of `parts` nearly equal parts of [0, size) begins.
size_t partStart(size_t size, size_t parts, size_t p) {
  return size / parts * p + std::min(p, size % parts);
}

// How many of the first d rows of the stable merge of a[0, na) and
// b[0, nb) come from a (rows of a go first among equal probabilities).
size_t mergeSplit(const RowEntry* a, size_t na, const RowEntry* b, size_t nb,
                  size_t d) {
  size_t lo = d > nb ? d - nb : 0;
  size_t hi = std::min(d, na);
  while (lo < hi) {
    const size_t i = lo + (hi - lo) / 2;
    // a[i] goes before b[d - i - 1]: the split takes more of a.
    if (!(b[d - i - 1].prob < a[i].prob)) {
      lo = i + 1;
    } else {
      hi = i;
    }
  }
  return lo;
}

// Sorts rows[0, n) as sortRows does, in `parts` parts on as many workers,
// then merges neighbouring parts, round after round, each merge cut into
// pieces that all the workers take at once: a stable merge of stably
// sorted parts is the stable sort of the whole. The lead worker's scratch
// (n rows) is all the working memory.
void sortShared(RowEntry* rows, size_t n, unsigned parts, WorkerPool* pool,
                std::deque<Work>* work) {
  const auto byProb = [](const RowEntry& a, const RowEntry& b) {
    return a.prob < b.prob;
  };
  if (std::is_sorted(rows, rows + n, byProb)) return;
  RowArray& spare = (*work)[0].scratch;
  spare.reserve(n);
  RowEntry* const other = spare.data();
  std::vector<size_t> bounds;
  for (size_t p = 0; p <= parts; ++p) bounds.push_back(partStart(n, parts, p));
  pool->runOn(parts, [&](unsigned w) {
    sortRows(rows + bounds[w], bounds[w + 1] - bounds[w], other + bounds[w]);
  });
  RowEntry* from = rows;
  RowEntry* to = other;
  while (bounds.size() > 2) {
    // This round's merges, and the pieces of the output every worker takes.
    std::vector<size_t> next;
    for (size_t p = 0; p + 1 < bounds.size(); p += 2) next.push_back(bounds[p]);
    next.push_back(n);
    pool->runOn(parts, [&](unsigned w) {
      for (size_t m = 0; m + 1 < next.size(); ++m) {
        const size_t begin = next[m];
        const size_t mid = bounds[std::min(2 * m + 1, bounds.size() - 1)];
        const size_t end = next[m + 1];
        const size_t d0 = partStart(end - begin, parts, w);
        const size_t d1 = partStart(end - begin, parts, w + 1);
        const RowEntry* const a = from + begin;
        const RowEntry* const b = from + mid;
        const size_t na = mid - begin, nb = end - mid;
        const size_t i0 = mergeSplit(a, na, b, nb, d0);
        const size_t i1 = mergeSplit(a, na, b, nb, d1);
        std::merge(a + i0, a + i1, b + (d0 - i0), b + (d1 - i1),
                   to + begin + d0, byProb);
      }
    });
    bounds = std::move(next);
    std::swap(from, to);
  }
  if (from != rows) {
    pool->runOn(parts, [&](unsigned w) {
      const size_t d0 = partStart(n, parts, w);
      const size_t d1 = partStart(n, parts, w + 1);
      std::memcpy(static_cast<void*>(rows + d0), from + d0,
                  (d1 - d0) * sizeof(RowEntry));
    });
  }
}

// Gathers, builds and draws group `range.first` on every worker of `pool`:
// the draws are cut into shares of kShareDraws, share i drawing the values
// that follow share i - 1's, taken by the workers in turn and delivered as
// pieces firstPiece, firstPiece + 1, ... of the output. Returns the number
// of pieces.
size_t sampleSharedGroup(const LoadedInput& in, const GroupRange& range,
                         const RunPlan& plan, size_t firstPiece,
                         WorkerPool* pool, std::deque<Work>* work,
                         Findings* findings, OrderedOutput* out) {
  const auto parts = static_cast<unsigned>(
      std::min<size_t>(pool->size(), work->size()));
  const size_t k = range.first;
  Work& lead = (*work)[0];
  lead.rows.gatherOne(in, k, pool);
  RowEntry* const rows = lead.rows.rows(k);
  const size_t n = lead.rows.count(k);
  sortShared(rows, n, parts, pool, work);
  const auto count = static_cast<uint64_t>(plan.drawing ? plan.rules.count : 0);
  double maxKey = 0;
  const bool built = buildGroup(rows, n, k, plan, &lead.scratch, &maxKey, findings);
  if (!built || !plan.drawing) return 0;
  const uint64_t first = (plan.firstGroup + k) * count;
  if (findings->anyFailure()) {
    // Nothing will be written: only whether a draw fails matters.
    LibcRandom rng(plan.seed);
    rng.jump(first);
    if (!plan.rules.normalize &&
        !checkGroupDraws(maxKey, plan.rules.count, &rng)) {
      atomicMin(&findings->failedAt, uint64_t{k});
    }
    return 0;
  }
  const EntryLocator locator(rows, n, plan.rules.count,
                             plan.rules.normalize ? maxKey : 1.0,
                             &lead.drawScratch);
  const std::string_view dim1 = in.keyOfRank(k);
  // Small shares taken in order: a share finished ahead of its turn waits
  // in memory, and so does little text.
  const uint64_t shares = (count + kShareDraws - 1) / kShareDraws;
  TaskCounter tasks(static_cast<size_t>(shares));
  pool->runOn(parts, [&](unsigned w) {
    const AbandonOnThrow abandonOnThrow(out);
    Work& d = (*work)[w];
    size_t share;
    while (tasks.next(&share)) {
      const uint64_t begin = share * kShareDraws;
      const uint64_t end = std::min(count, begin + kShareDraws);
      LibcRandom rng(plan.seed);
      rng.jump(first + begin);
      const size_t piece = firstPiece + share;
      const auto onDraw = [&](const RowEntry& e) {
        d.addPair(std::string_view(), dim1, e.dim2, plan.delim, out, piece);
      };
      if (!drawWithLocator(locator, rows, n, maxKey, plan.rules.normalize,
                           static_cast<int32_t>(end - begin),
                           [&rng] { return rng.next(); }, &d.drawScratch,
                           onDraw)) {
        atomicMin(&findings->failedAt, uint64_t{k});
      }
      d.pending.flush(&d.text);
      out->deliver(piece, &d.text, true);
    }
  });
  return static_cast<size_t>(shares);
}

// Fetches a block of memory into the cache a little ahead of its use.
class AheadFetch {
 public:
  void start(const void* begin, const void* end) {
    next_ = reinterpret_cast<uintptr_t>(begin);
    end_ = reinterpret_cast<uintptr_t>(end);
  }

  // Fetches up to kAhead bytes beyond `used` (the end of the block for
  // nullptr); nothing before start().
  void to(const void* used) {
    if (next_ >= end_) return;
    const uintptr_t at =
        used == nullptr ? end_ : reinterpret_cast<uintptr_t>(used);
    const uintptr_t target = at < end_ && end_ - at > kAhead ? at + kAhead : end_;
    for (; next_ < target; next_ += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(next_));
    }
  }

 private:
  static constexpr uintptr_t kAhead = 2048;
  uintptr_t next_ = 0;
  uintptr_t end_ = 0;
};

// The ranges' groups, gathered and built once, and drawn as often as there
// are replicates: for several replicates, and for draws without
// replacement, where a group's share of the generator's values depends on
// the groups before it.
class KeptDistributions {
 public:
  KeptDistributions(const LoadedInput& in, std::vector<GroupRange> ranges,
                    const RunPlan& plan)
      : in_(in), ranges_(std::move(ranges)), plan_(plan), built_(ranges_.size()) {}

  // Gathers and builds every range; the rows' copies in the loader's stores
  // are no longer needed after it.
  void build(WorkerPool* pool, Findings* findings) {
    TaskCounter tasks(ranges_.size());
    pool->runOn(ranges_.size(), [&](unsigned) {
      RowArray scratch;
      size_t r;
      while (tasks.next(&r)) buildRange(r, &scratch, findings);
    });
  }

  // Gives the built ranges and the workers' buffers back, every worker a
  // share of them at the same time.
  void release(WorkerPool* pool) {
    TaskCounter tasks(built_.size());
    pool->runOn(built_.size(), [&](unsigned) {
      size_t r;
      while (tasks.next(&r)) built_[r] = Built();
    });
    if (!work_.empty()) {
      pool->runOn(work_.size(),
                  [this](unsigned worker) { work_[worker] = Work(); });
    }
  }

  // The generator values every range takes per replicate, after build().
  uint64_t draws() const {
    uint64_t total = 0;
    for (const Built& b : built_) total += b.draws;
    return total;
  }

  // Where each range's values start in a replicate's sequence: the first
  // range's at `first`.
  void place(uint64_t first) {
    uint64_t position = first;
    for (Built& b : built_) {
      b.position = position;
      position += b.draws;
    }
  }

  // Draws replicates first .. first + count - 1 (from 0) of every range, as
  // pieces firstPiece, firstPiece + 1, ... of the output (range r of
  // replicate first + i is piece firstPiece + i * ranges() + r). Once a draw
  // has failed, the replicates after it are not drawn.
  void draw(uint32_t first, uint32_t count, size_t firstPiece,
            WorkerPool* pool, Findings* findings, OrderedOutput* out) {
    const uint64_t total = uint64_t{count} * ranges_.size();
    TaskCounter tasks(static_cast<size_t>(total));
    // Each worker keeps its memory from task to task.
    if (work_.size() < pool->size()) work_.resize(pool->size());
    pool->runOn(static_cast<size_t>(total), [&](unsigned worker) {
      const AbandonOnThrow abandonOnThrow(out);
      Work& work = work_[worker];
      size_t task;
      while (tasks.next(&task)) {
        const auto replicate =
            static_cast<uint32_t>(first + task / ranges_.size());
        const size_t r = task % ranges_.size();
        // A task after the first failure found so far, in output order,
        // draws nothing and hands its piece on empty: whatever it would find
        // comes later. One before it draws as ever, though taken after it
        // (its worker may have been held up since it took the task), so
        // that its own failure, which comes first, is found.
        const uint64_t at =
            uint64_t{replicate} * in_.groups() + ranges_[r].first;
        if (findings->failedAt.load(std::memory_order_relaxed) < at) {
          out->deliver(firstPiece + task, &work.text, true);
          continue;
        }
        const std::string prefix =
            plan_.replicates > 1 ? std::to_string(replicate + 1) + "\t" : "";
        drawRange(r, replicate, prefix, &work, findings, out, firstPiece + task);
        work.pending.flush(&work.text);
        out->deliver(firstPiece + task, &work.text, true);
      }
    });
  }

  size_t ranges() const { return ranges_.size(); }

 private:
  struct Built {
    GroupRows rows;
    // The rows' dim2 texts, each with its delimiter, group after group, in
    // the order of the built rows (with several replicates only).
    BigArray<char> texts;
    BigArray<double> maxKey;  // per group; NaN: cannot be drawn from
    uint64_t draws = 0;          // generator values the range takes
    uint64_t position = 0;       // where they start
  };

  void buildRange(size_t r, RowArray* scratch, Findings* findings) {
    const GroupRange& range = ranges_[r];
    Built& b = built_[r];
    b.rows.gather(in_, range);
    b.maxKey.resize(range.last - range.first);
    std::fill(b.maxKey.begin(), b.maxKey.end(), 0.0);
    const auto count = static_cast<uint64_t>(plan_.rules.count);
    for (size_t k = range.first; k < range.last; ++k) {
      RowEntry* const rows = b.rows.rows(k);
      const size_t n = b.rows.count(k);
      double& maxKey = b.maxKey[k - range.first];
      const bool ok = buildGroup(rows, n, k, plan_, scratch, &maxKey, findings);
      if (plan_.rules.withoutReplacement) {
        b.draws += ok ? std::min<uint64_t>(count, drawableRows(rows, n)) : 0;
      } else {
        b.draws += count;
      }
      if (!ok) maxKey = std::numeric_limits<double>::quiet_NaN();
    }
    if (plan_.replicates > 1) keepTexts(range, &b);
  }

  // Copies the range's dim2 texts next to each other in draw order, so that
  // every replicate reads them as a stream rather than from all over the
  // input.
  void keepTexts(const GroupRange& range, Built* b) const {
    if (range.last == range.first) return;
    RowEntry* const rows = b->rows.rows(range.first);
    const size_t n = static_cast<size_t>(
        b->rows.rows(range.last - 1) + b->rows.count(range.last - 1) - rows);
    size_t bytes = 0;
    for (size_t i = 0; i < n; ++i) bytes += dim2Of(rows[i], plan_.delim).size() + 1;
    b->texts.resize(bytes);
    char* w = b->texts.data();
    for (size_t i = 0; i < n; ++i) {
      const size_t size = dim2Of(rows[i], plan_.delim).size() + 1;
      std::memcpy(w, rows[i].dim2, size);
      rows[i].dim2 = w;
      w += size;
    }
  }

  // Draws range r of replicate `replicate` as piece `piece` of *out.
  void drawRange(size_t r, uint32_t replicate, std::string_view prefix,
                 Work* work, Findings* findings, OrderedOutput* out,
                 size_t piece) {
    const GroupRange& range = ranges_[r];
    Built& b = built_[r];
    LibcRandom rng(plan_.seed + replicate);
    rng.jump(b.position);
    // The rows were last read a replicate ago and have left the cache; they
    // are fetched a little ahead of the draws, whose searches would
    // otherwise wait on one memory access after another.
    AheadFetch rowsAhead;
    AheadFetch textsAhead;
    if (range.last > range.first) {
      rowsAhead.start(b.rows.rows(range.first),
                      b.rows.rows(range.last - 1) + b.rows.count(range.last - 1));
      if (!b.texts.empty()) {
        textsAhead.start(b.texts.data(), b.texts.data() + b.texts.size());
      }
    }
    for (size_t k = range.first; k < range.last; ++k) {
      rowsAhead.to(b.rows.rows(k) + b.rows.count(k));
      // A group's texts end where the next group's start.
      textsAhead.to(k + 1 < range.last ? b.rows.rows(k + 1)[0].dim2 : nullptr);
      const double maxKey = b.maxKey[k - range.first];
      if (maxKey != maxKey) {  // NaN: the group cannot be drawn from
        if (!plan_.rules.withoutReplacement) {
          rng.discard(static_cast<uint64_t>(plan_.rules.count));
        }
        continue;
      }
      drawBuiltGroup(in_, k, b.rows.rows(k), b.rows.count(k), maxKey, plan_,
                     replicate, prefix, &rng, work, findings, out, piece);
    }
  }

  const LoadedInput& in_;
  std::vector<GroupRange> ranges_;
  RunPlan plan_;
  std::vector<Built> built_;
  std::deque<Work> work_;  // per worker
};

// While the input is read, and once that has taken over a second, shows on
// a terminal how much has been read and how fast; nothing otherwise.
class LoadingProgress {
 public:
  LoadingProgress(const std::atomic<uint64_t>* bytesRead, uint64_t total)
      : bytesRead_(bytesRead), total_(total) {
    if (progressShown()) thread_ = std::thread([this] { loop(); });
  }
  ~LoadingProgress() { stop(); }
  LoadingProgress(const LoadingProgress&) = delete;
  LoadingProgress& operator=(const LoadingProgress&) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    clearProgress();
  }

 private:
  void loop() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, std::chrono::seconds(1),
                       [this] { return stopping_; })) {
      return;
    }
    do {
      const uint64_t read = bytesRead_->load(std::memory_order_relaxed);
      const double seconds =
          std::chrono::duration<double>(Clock::now() - start).count();
      showProgress(describe(read, seconds));
    } while (!wake_.wait_for(lock, std::chrono::milliseconds(250),
                             [this] { return stopping_; }));
  }

  std::string describe(uint64_t read, double seconds) const {
    const auto megabytes = [](uint64_t bytes) {
      return std::to_string((bytes + 500000) / 1000000) + " MB";
    };
    std::string text = "Loading input: ";
    if (total_ > 0) {
      // Workers reading a file at once read a little past their chunks.
      read = std::min(read, total_);
      text += std::to_string(read * 100 / total_) + "% (" + megabytes(read) +
              " of " + megabytes(total_) + ")";
    } else {
      text += megabytes(read) + " read";
    }
    if (seconds > 0) {
      text += ", " +
              megabytes(static_cast<uint64_t>(static_cast<double>(read) /
                                              seconds)) +
              "/s";
    }
    return text;
  }

  const std::atomic<uint64_t>* bytesRead_;
  uint64_t total_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Draws per range: keeps a range's output text to some tens of megabytes.
constexpr uint64_t kDrawsPerRange = uint64_t{1} << 20;

}  // namespace

std::string writeError(const std::string& path, const std::string& reason,
                       bool inPlace) {
  return "Error: writing the output file " + path + " failed: " + reason +
         (inPlace ? "" : "; the file was left as it was");
}

std::string overflowError(const std::string& dim1Header,
                          std::string_view dim1) {
  std::string e = "Error: the probabilities of " + dim1Header + " \"";
  e.append(dim1);
  e += "\" add up to a sum beyond the largest double "
       "(1.7976931348623157e308); no draw can be made from it";
  return e;
}

std::string emptyError(const std::string& dim1Header, std::string_view dim1) {
  std::string e = "Error: the probabilities of " + dim1Header + " \"";
  e.append(dim1);
  e += "\" add up to 0; with --normalize a group needs a positive total";
  return e;
}

std::string drawFailure(std::string_view dim1) {
  std::string e =
      "Opss... found a random number higher than the cumProb for "
      "individual ";
  e.append(dim1);
  e += ". Sure the sum of the probability is 1 ??";
  return e;
}

void printReport(const Settings& settings, uint64_t groups,
                 const std::string& dim1Header, const std::string& dim2Header,
                 uint64_t shortGroups) {
  say("");
  say("**** Sampling report ****");
  say("All done.");
  say("Input file used:\t" + settings.inputFileName);
  say("Sampled pairs saved to:\t" + settings.outputFileName);
  say("Found " + std::to_string(groups) + " elements of " + dim1Header +
      " for which we sampled " + std::to_string(settings.sampleCount) + " " +
      dim2Header + " each.");
  if (settings.replicates > 1) {
    say("Replicates drawn:\t" + std::to_string(settings.replicates) +
        " (seeds " + std::to_string(settings.seed) + " to " +
        std::to_string(uint64_t{settings.seed} + settings.replicates - 1) +
        ")");
  }
  if (settings.withoutReplacement) {
    say("Groups with fewer drawable rows than " +
        std::to_string(settings.sampleCount) +
        " (all of them drawn):\t" + std::to_string(shortGroups));
  }
  say("");
}

void outputHeader(const Settings& settings, const std::string& dim1Header,
                  const std::string& dim2Header, OutputText* out) {
  if (settings.replicates > 1) {
    out->append("replicate");
    out->append(std::string_view(&settings.fieldDelimiter, 1));
  }
  out->header(dim1Header, settings.fieldDelimiter, dim2Header);
}

void sampleGroups(LoadedInput* loaded, const Settings& settings,
                  bool drawing, const GroupSlice& slice, WorkerPool* pool,
                  RunPeers* peers, OrderedOutput* out,
                  GroupFindings* found) {
  const LoadedInput& in = *loaded;
  RunPlan plan;
  plan.rules.count = settings.sampleCount;
  plan.rules.withoutReplacement = settings.withoutReplacement;
  plan.rules.normalize = settings.normalize;
  plan.delim = settings.fieldDelimiter;
  plan.seed = settings.seed;
  plan.replicates = settings.replicates;
  plan.drawing = drawing;
  plan.firstGroup = slice.firstGroup;
  const uint64_t drawsPerGroup =
      plan.drawing ? static_cast<uint64_t>(plan.rules.count) : 0;
  std::vector<GroupRange> ranges =
      splitGroups(in, rowsPerRange(in, pool->size()),
                  drawsPerGroup, kDrawsPerRange);
  sortRowsByRange(ranges, pool, loaded);
  Findings findings;
  if (plan.replicates == 1 && !plan.rules.withoutReplacement) {
    // Each range is gathered, built and drawn in one go, by one worker, but
    // for a range of one large group, which every worker shares.
    std::deque<Work> work(pool->size());
    size_t piece = 1;
    for (size_t r = 0; r < ranges.size();) {
      if (sharedGroup(in, ranges[r], plan, pool->size())) {
        piece += sampleSharedGroup(in, ranges[r], plan, piece, pool, &work,
                                   &findings, out);
        ++r;
        continue;
      }
      size_t end = r;
      while (end < ranges.size() &&
             !sharedGroup(in, ranges[end], plan, pool->size())) {
        ++end;
      }
      TaskCounter tasks(end - r);
      pool->runOn(end - r, [&](unsigned worker) {
        const AbandonOnThrow abandonOnThrow(out);
        size_t t;
        while (tasks.next(&t)) {
          sampleRange(in, ranges[r + t], plan, piece + t, &work[worker],
                      &findings, out);
        }
      });
      piece += end - r;
      r = end;
    }
    // Each worker gives its own buffers back, at the same time as the others
    // (one thread unmapping them all took 13 ms on 15 CPUs).
    pool->runOn(work.size(),
                [&work](unsigned worker) { work[worker] = Work(); });
  } else {
    KeptDistributions kept(in, std::move(ranges), plan);
    kept.build(pool, &findings);
    const bool buildFailed = peers->anyBuildFailed(findings.buildFailed());
    kept.place(plan.rules.withoutReplacement
                   ? peers->valuesBefore(kept.draws())
                   : plan.firstGroup *
                         static_cast<uint64_t>(plan.rules.count));
    if (plan.drawing && !buildFailed && !peers->replicatesApart()) {
      kept.draw(0, plan.replicates, 1, pool, &findings, out);
    } else if (plan.drawing && !buildFailed) {
      for (uint32_t r = 0; r < plan.replicates; ++r) {
        kept.draw(r, 1, 1 + size_t{r} * kept.ranges(), pool, &findings, out);
        if (peers->anyDrawFailed(r, findings.anyFailure())) break;
      }
    }
    kept.release(pool);
  }
  found->overflowAt = findings.overflowAt;
  found->emptyAt = findings.emptyAt;
  found->failedAt = findings.failedAt;
  found->shortGroups = findings.shortGroups;
}

namespace {

// The run from the first stage to the report; returns false with *err, the
// error line, on a fatal condition.
bool runStages(const Settings& settings, WorkerPool* pool, std::string* err) {
  std::string dim1Header = "Dim1";
  std::string dim2Header = "Dim2";

  say("Loading input..");
  InputStream input;
  bool notOpened = false;
  std::string reason;
  if (!input.openFile(settings.inputFileName, &notOpened, &reason)) {
    *err = notOpened ? "Error: input file could not be opened"
                     : "Error: reading the input file " +
                           settings.inputFileName + " failed: " + reason;
    return false;
  }
  // An output that cannot be made fails the run before a byte of the input
  // is read.
  OutputFile output;
  if (!output.open(settings.outputFileName, &reason)) {
    *err = "Error: file could not be opened for writing";
    return false;
  }
  output.dropReplacedPages(input.fd());
  if (!input.recogniseFormat(&reason)) {
    *err = "Error: reading the input file " + settings.inputFileName +
           " failed: " + reason;
    return false;
  }
  LoadedInput in;
  ReadOptions options;
  options.fieldDelimiter = settings.fieldDelimiter;
  options.hasHeader = settings.inputFile_has_headers;
  options.columns = settings.columns;
  std::atomic<uint64_t> bytesRead{0};
  InputReader reader{
      [&input, &bytesRead](char* buf, size_t size, size_t* got,
                           std::string* e) {
        if (!input.read(buf, size, got, e)) return false;
        bytesRead.fetch_add(*got, std::memory_order_relaxed);
        return true;
      },
      chunkSizeFor(input.size(), pool->size())};
  if (input.size() > 0) {
    reader.maxChunks = static_cast<size_t>(input.size() / reader.chunkSize + 1);
    if (input.readableAt()) {
      // Every worker reads its own chunks, none waiting for another's read.
      reader.readAt = [&input, &bytesRead](char* buf, size_t size,
                                           uint64_t offset, size_t* got,
                                           std::string* e) {
        if (!input.readAt(buf, size, offset, got, e)) return false;
        bytesRead.fetch_add(*got, std::memory_order_relaxed);
        return true;
      };
      reader.fileSize = input.size();
    }
  } else {
    reader.chunkSize = firstStreamChunkSize();
    reader.chunksGrow = true;
  }
  if (input.compression() != Compression::kNone) {
    // The decompressing thread is what the loading waits for: the workers
    // that scan leave it a CPU of its own.
    const unsigned cpus = availableCpus();
    reader.maxScanners = cpus > 1 ? cpus - 1 : 1;
  }
  {
    LoadingProgress progress(&bytesRead, input.size());
    if (!loadRows(reader, options, settings.inputFileName, pool, &in, err)) {
      progress.stop();
      input.checkDataAfterError(settings.inputFileName, err);
      return false;
    }
  }
  if (in.dim1Header) dim1Header = *in.dim1Header;
  if (in.dim2Header) dim2Header = *in.dim2Header;

  say("Sorting input data by " + dim1Header + " and then prob..");
  orderGroups(pool, &in);

  say("Aggregating data..");
  std::string budgetError;
  const bool drawing =
      settings.sampleCount > 0 &&
      checkDrawBudget(in.groups(), settings.sampleCount, settings.replicates,
                      &budgetError);

  // A target written in place gets nothing before every draw is known to
  // succeed; any other goes to a temporary file that only a complete run
  // names.
  HeldOutput held;
  const ByteSink toFile = [&output](const char* p, size_t n, std::string* e) {
    return output.write(p, n, e);
  };
  const ByteSink toHeld = [&held](const char* p, size_t n, std::string* e) {
    return held.add(p, n, e);
  };
  OrderedOutput ordered(output.inPlace() ? &toHeld : &toFile);
  {
    OutputText header;
    outputHeader(settings, dim1Header, dim2Header, &header);
    ordered.deliver(0, &header, true);
  }
  RunPeers alone;
  GroupFindings findings;
  sampleGroups(&in, settings, drawing, GroupSlice(), pool, &alone, &ordered,
               &findings);
  if (findings.overflowAt != kNone || findings.emptyAt != kNone) {
    const size_t overflowAt = findings.overflowAt;
    const size_t emptyAt = findings.emptyAt;
    *err = overflowAt < emptyAt
               ? overflowError(dim1Header, in.keyOfRank(overflowAt))
               : emptyError(dim1Header, in.keyOfRank(emptyAt));
    return false;
  }

  say("Sampling..");
  if (!budgetError.empty()) {
    *err = budgetError;
    return false;
  }
  if (findings.failedAt != UINT64_MAX) {
    *err = drawFailure(
        in.keyOfRank(static_cast<size_t>(findings.failedAt % in.groups())));
    return false;
  }

  say("Printing output..");
  const size_t groups = in.groups();
  // The rows and groups are done with. The other workers give them back
  // while this thread stores the output, whose sync waits for the disk.
  holdReleasedMappings();
  in = LoadedInput();
  bool stored = false;
  returnHeldMappingsWhile(pool, [&] {
    stored = ordered.ok(&reason) &&
             (!output.inPlace() || held.replay(toFile, &reason)) &&
             output.commit(&reason);
  });
  if (!stored) {
    output.abandon();
    *err = writeError(settings.outputFileName, reason, output.inPlace());
    return false;
  }
  printReport(settings, groups, dim1Header, dim2Header, findings.shortGroups);
  // The rows, groups and buffers are given back by all workers together
  // once this returns (see run).
  holdReleasedMappings();
  return true;
}

}  // namespace

int run(const Settings& settings) {
  WorkerPool pool(settings.threads);
  std::string err;
  const bool ok = runStages(settings, &pool, &err);
  returnHeldMappings(&pool);
  if (!ok) {
    complain(err);
    return 1;
  }
  if (!chatterOk()) {
    // The output file is complete, but the report that says so was lost;
    // a script must not take the run for a plain success.
    complain("Error: the report could not be written to standard output");
    return 1;
  }
  return 0;
}

}  // namespace wp2d
