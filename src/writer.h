// The output text: a header line and one line per drawn pair, made a piece
// at a time on any worker and handed on in order.
#ifndef WP2D_WRITER_H_
#define WP2D_WRITER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "big_array.h"
#include "copy_bytes.h"

namespace wp2d {

// Receives the output in large pieces; returns false with *err to stop.
using ByteSink = std::function<bool(const char*, size_t, std::string*)>;

// A growable piece of output text.
class OutputText {
 public:
  const char* data() const { return text_.data(); }
  size_t size() const { return text_.size(); }
  void clear() { text_.clear(); }

  void append(std::string_view s) { text_.append(s.data(), s.size()); }

  // Exchanges the text with *buffer's bytes, so that a finished piece can be
  // handed on without a copy.
  void swapBuffer(BigArray<char>* buffer) { text_.swap(*buffer); }

  // The bytes the text holds before it grows.
  size_t capacity() const { return text_.capacity(); }

  // The header line: dim1Name, the field delimiter, dim2Name, "\n".
  void header(std::string_view dim1Name, char delim,
              std::string_view dim2Name);

  // One drawn pair: prefix (empty, or a replicate's number and a tab),
  // dim1, "\t", dim2, "\n".
  void pair(std::string_view prefix, std::string_view dim1,
            std::string_view dim2) {
    append(prefix);
    pair(dim1, dim2);
  }

  // One drawn pair: dim1, "\t", dim2, "\n".
  void pair(std::string_view dim1, std::string_view dim2) {
    const size_t size = dim1.size() + dim2.size() + 2;
    char* const w = text_.extend(size);
    copyBytes(w, dim1.data(), dim1.size());
    w[dim1.size()] = '\t';
    copyBytes(w + dim1.size() + 1, dim2.data(), dim2.size());
    w[size - 1] = '\n';
    text_.commit(size);
  }

 private:
  BigArray<char> text_;
};

// Drawn pairs on their way to an OutputText. A pair's dim2 text lies
// anywhere in memory, so it is fetched into the cache with the other pairs
// of its half of the queue, and written once the next half has filled,
// when it has arrived.
class PendingPairs {
 public:
  // Pairs wait in two halves: a half is fetched all at once when it fills
  // and written when the next one has filled. Fetches issued back to back
  // wait for memory together; one issued per pair, among the work of the
  // draws, waits alone on these machines.
  static constexpr size_t kHalf = 16;
  static constexpr size_t kDepth = 2 * kHalf;

  // `prefix` and `dim1` must stay valid until the pair is written (a flush
  // at the latest); `dim2` ends at the field delimiter `delim`.
  void add(std::string_view prefix, std::string_view dim1, const char* dim2,
           char delim, OutputText* out) {
    // Field by field: a whole Pair built first and copied in costs a stall
    // of the copy on the stores just made.
    Pair& p = pairs_[(first_ + size_) % kDepth];
    p.prefix = prefix;
    p.dim1 = dim1;
    p.dim2 = dim2;
    p.delim = delim;
    ++size_;
    if (size_ == kHalf || size_ == kDepth) {
      const size_t from = (first_ + size_ - kHalf) % kDepth;
      for (size_t i = 0; i < kHalf; ++i) {
        const char* const text = pairs_[(from + i) % kDepth].dim2;
        __builtin_prefetch(text);
        __builtin_prefetch(text + kSearchFetch - 1);
      }
      if (size_ == kDepth) {
        for (size_t i = 0; i < kHalf; ++i) writeOldest(out);
      }
    }
  }

  // Writes every pair still waiting.
  void flush(OutputText* out) {
    while (size_ > 0) writeOldest(out);
  }

 private:
  struct Pair {
    std::string_view prefix;
    std::string_view dim1;
    const char* dim2;
    char delim;
  };

  // Inline where pairs are drawn, as the rest of a pair's path is (the
  // compiler's own choice, until the arrays' appends grew a little).
  [[gnu::always_inline]] void writeOldest(OutputText* out) {
    const Pair& p = pairs_[first_];
    const char* end = findByte(p.dim2, p.delim);
    out->pair(p.prefix, p.dim1,
              std::string_view(p.dim2, static_cast<size_t>(end - p.dim2)));
    first_ = (first_ + 1) % kDepth;
    --size_;
  }

  Pair pairs_[kDepth];
  size_t first_ = 0;
  size_t size_ = 0;
};

// Hands numbered pieces of output to a sink in the order of their numbers
// (0, 1, 2, ...), whatever order they are made in. The piece whose turn it
// is goes to the sink as it comes; later pieces wait in memory until then.
// Safe to use from several threads: one caller at a time writes, the pieces
// that wait behind its own included, and the others hand theirs in
// meanwhile without waiting for the sink, unless the pieces waiting hold
// maxWaiting bytes already: then a caller with a later piece than the one
// whose turn it is waits until the writing has caught up, so that a sink
// slower than the draws (hundreds of replicates) does not make the whole
// output wait in memory. Callers of deliver() must hand their pieces in
// the order they take them on (each piece from its first part to its last,
// the pieces of each caller in increasing order), and some caller must be
// making the piece whose turn it is. After the sink fails, everything
// further is dropped and failed() reports the failure.
class OrderedOutput {
 public:
  // The memory that the parts waiting may hold (their buffers' capacity)
  // before later pieces wait for the writing.
  static constexpr size_t kMaxWaiting = size_t{64} << 20;

  // `sink` is borrowed. Callers held back by maxWaiting go on once the
  // pieces waiting hold less than half of it, or when the writer stops.
  explicit OrderedOutput(const ByteSink* sink,
                         size_t maxWaiting = kMaxWaiting)
      : sink_(sink), maxWaiting_(maxWaiting) {}

  // Adds the text of piece `piece` and empties *text; `done` says the piece
  // is complete.
  void deliver(size_t piece, OutputText* text, bool done);

  // Whether every byte delivered so far reached the sink; *err is the
  // sink's reason otherwise.
  bool ok(std::string* err) const;

  // Gives the output up, for a run that stops on an exception: everything
  // further is dropped as after a failure of the sink, and callers waiting
  // for the writing to catch up go on, so that none waits for a piece that
  // will never come.
  void abandon();

 private:
  // Hands data to the sink with *lock released meanwhile.
  void write(const char* data, size_t size, std::unique_lock<std::mutex>* lock);

  const ByteSink* sink_;
  const size_t maxWaiting_;
  mutable std::mutex mutex_;
  std::condition_variable room_;  // the writing caught up, or failed
  size_t next_ = 0;  // the piece whose turn it is
  bool writing_ = false;  // a caller of deliver() is writing
  size_t waitingBytes_ = 0;  // the capacity of the parts in waiting_
  size_t roomWaiters_ = 0;  // callers waiting on room_
  // A piece that waits keeps its parts as they were handed in, each in the
  // buffer of the caller's text that held it: nothing is copied, and every
  // buffer stays as large as the text one caller makes before handing it
  // on (a piece that grew whole in one buffer, handed back to a caller
  // later, left every worker holding as much as the largest piece).
  struct Waiting {
    std::vector<BigArray<char>> parts;
    bool done = false;
  };
  std::map<size_t, Waiting> waiting_;
  // Buffers of parts written, given to callers in exchange for the parts
  // that wait: fresh memory is slow to come by. Behind a writer slower than
  // the draws, as many are kept as the pieces waiting may take
  // (maxWaiting_), so that later pieces need no fresh memory either.
  std::vector<BigArray<char>> spare_;
  size_t spareBytes_ = 0;  // the capacity of spare_'s buffers
  bool failed_ = false;
  std::string reason_;
};

// Abandons an OrderedOutput when its scope is left by an exception: a job
// of several workers that deliver pieces holds one in each worker's
// function, so that a worker that throws does not leave the others waiting
// for its pieces.
class AbandonOnThrow {
 public:
  explicit AbandonOnThrow(OrderedOutput* out)
      : out_(out), exceptions_(std::uncaught_exceptions()) {}
  AbandonOnThrow(const AbandonOnThrow&) = delete;
  AbandonOnThrow& operator=(const AbandonOnThrow&) = delete;
  ~AbandonOnThrow() {
    if (std::uncaught_exceptions() > exceptions_) out_->abandon();
  }

 private:
  OrderedOutput* out_;
  int exceptions_;
};

// Output held back until the run knows it may be written: in memory up to
// a limit, beyond it in an unnamed temporary file (in $TMPDIR, else /tmp).
class HeldOutput {
 public:
  explicit HeldOutput(size_t memoryLimit = size_t{256} << 20);
  ~HeldOutput();
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  // Keeps the bytes; false with *err when the temporary file fails.
  bool add(const char* data, size_t size, std::string* err);

  // Hands everything kept, in order, to `sink`; false with *err when reading
  // the temporary file or the sink fails.
  bool replay(const ByteSink& sink, std::string* err);

  // Bytes kept so far.
  uint64_t size() const { return size_; }

 private:
  uint64_t size_ = 0;
  size_t limit_;
  BigArray<char> memory_;
  int fd_ = -1;  // the temporary file, once memory is full
};

}  // namespace wp2d

#endif  // WP2D_WRITER_H_
