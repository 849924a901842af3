// Handing bytes from one thread to another through a bounded set of blocks.
#ifndef WP2D_BYTE_PIPE_H_
#define WP2D_BYTE_PIPE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wp2d {

// A bounded queue of byte blocks from one producer thread to one consumer
// thread. The producer fills whole blocks in place and hands them on; the
// consumer copies their bytes out with read(), or takes them in place with
// next(), and gives each block back once it has taken all of it. At most blockCount blocks of blockSize bytes exist,
// so the bytes in flight never exceed blockCount * blockSize: a producer
// that runs ahead waits for a free block.
//
// The producer ends with finish(), saying whether its data ended cleanly or
// failed (and why); the consumer gets every byte handed on before that, then
// the end or the error. The consumer can give up early with close(): the
// producer's next acquire() (or the one it waits in) then returns nullptr.
// Every method may block; none is called from more than one thread at a
// time on the same side.
class BytePipe {
 public:
  // REQUIRES: blockSize > 0, blockCount > 0.
  BytePipe(size_t blockSize, size_t blockCount);
  BytePipe(const BytePipe&) = delete;
  BytePipe& operator=(const BytePipe&) = delete;

  // Producer: a free block to fill, of *size bytes; waits for one while the
  // consumer has them all. Returns nullptr once the consumer has closed the
  // pipe. The block stays the producer's until push().
  char* acquire(size_t* size);

  // Producer: hands on the block of the last acquire(), its first `n` bytes
  // filled (n == 0 gives it back unused).
  void push(size_t n);

  // Producer: no more blocks come. `ok` false: the data failed with `err`.
  void finish(bool ok, std::string err);

  // Consumer: copies up to `size` bytes into `buf`, waiting while none is
  // there yet; *got is 0 at the end of the data. After the producer failed,
  // and once every byte before the failure is taken, returns false with
  // *err, the producer's reason (on every later call too).
  bool read(char* buf, size_t size, size_t* got, std::string* err);

  // Consumer: the next bytes as they stand in their block, without a copy:
  // *data and *size, the rest of the block read() has begun or else the
  // next filled block whole, waiting for one; *size is 0 at the end of the
  // data. They stay valid until the consumer's next call. Fails as read()
  // does.
  bool next(const char** data, size_t* size, std::string* err);

  // Consumer: whether read() or next() would give bytes (or the end, or
  // the failure) without waiting.
  bool ready();

  // Consumer: wants no more bytes. Wakes a producer waiting in acquire().
  void close();

 private:
  // Consumer, its block used up: gives that block back and takes the next
  // filled one, waiting for it unless `wait` is false. *took says whether a
  // block is in hand now (false: the end, or none filled and no wait).
  // Returns false with *err once every block is taken and the producer
  // failed.
  bool takeNext(bool wait, bool* took, std::string* err);

  struct Filled {
    size_t block;
    size_t size;
  };

  const size_t blockSize_;
  std::vector<std::unique_ptr<char[]>> blocks_;

  std::mutex mutex_;
  std::condition_variable freed_;  // a block is free, or the pipe closed
  std::condition_variable ready_;  // a block is filled, or the data ended
  std::vector<size_t> free_;       // blocks nobody holds
  std::deque<Filled> filled_;      // blocks handed on, in order
  bool finished_ = false;
  bool failed_ = false;
  std::string error_;
  bool closed_ = false;

  // The producer's block (between acquire() and push()).
  size_t producing_ = 0;
  // The consumer's block and how much of it was taken (outside the lock).
  bool consuming_ = false;
  Filled current_{0, 0};
  size_t taken_ = 0;
};

}  // namespace wp2d

#endif  // WP2D_BYTE_PIPE_H_
