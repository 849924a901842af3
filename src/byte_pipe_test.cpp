#include "byte_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace wp2d {
namespace {

// The producer's bytes: block k holds `fills[k]` bytes of a running count.
std::string expectedBytes(const std::vector<size_t>& fills) {
  std::string bytes;
  for (size_t n : fills) {
    for (size_t i = 0; i < n; ++i) {
      bytes += static_cast<char>('a' + bytes.size() % 26);
    }
  }
  return bytes;
}

// Fills blocks as `fills` says (0: a block given back unused), then
// finishes with `ok` and `err`.
void produce(BytePipe* pipe, const std::vector<size_t>& fills, bool ok,
             const std::string& err) {
  size_t made = 0;
  for (size_t n : fills) {
    size_t size = 0;
    char* block = pipe->acquire(&size);
    ASSERT_NE(block, nullptr);
    ASSERT_GE(size, n);
    for (size_t i = 0; i < n; ++i) {
      block[i] = static_cast<char>('a' + made++ % 26);
    }
    pipe->push(n);
  }
  pipe->finish(ok, err);
}

// One consumer call: a read() of `piece` bytes into `buf`, or (piece 0)
// next(); appends what it got to *got and sets *n to its size.
bool take(BytePipe* pipe, size_t piece, std::vector<char>* buf,
          std::string* got, size_t* n, std::string* err) {
  if (piece == 0) {
    const char* data = nullptr;
    if (!pipe->next(&data, n, err)) return false;
    got->append(data, *n);
    return true;
  }
  if (!pipe->read(buf->data(), piece, n, err)) return false;
  got->append(buf->data(), *n);
  return true;
}

// Whatever the sizes of the blocks and of the reads, and whether the bytes
// are copied out or taken in place (also the one after the other), the
// consumer gets the producer's bytes in order, then the end.
TEST(BytePipe, HandsOverEveryByteInOrder) {
  const std::vector<size_t> fills = {7, 3, 0, 7, 1, 7, 7, 7, 2, 0, 5, 7, 7};
  const std::string want = expectedBytes(fills);
  for (size_t blocks : {1, 2, 5}) {
    for (size_t piece = 0; piece <= want.size() + 1; ++piece) {
      for (const bool alternate : {false, true}) {
        if (piece == 0 && alternate) continue;
        SCOPED_TRACE(std::to_string(blocks) + " blocks, reads of " +
                     std::to_string(piece) +
                     (alternate ? ", every other call next()" : ""));
        BytePipe pipe(7, blocks);
        std::thread producer(produce, &pipe, fills, true, "");
        std::string got;
        std::vector<char> buf(piece);
        for (size_t call = 0;; ++call) {
          size_t n = 0;
          std::string err;
          const size_t size = alternate && call % 2 == 1 ? 0 : piece;
          ASSERT_TRUE(take(&pipe, size, &buf, &got, &n, &err)) << err;
          if (n == 0) break;
        }
        producer.join();
        EXPECT_EQ(got, want);
        for (const size_t size : {piece, size_t{0}}) {
          size_t n = 1;
          std::string err;
          EXPECT_TRUE(take(&pipe, size, &buf, &got, &n, &err));
          EXPECT_EQ(n, 0u);
        }
      }
    }
  }
}

// A failure comes after every byte handed on before it, and stays.
TEST(BytePipe, AFailureComesAfterTheBytesBeforeIt) {
  const std::vector<size_t> fills = {4, 4, 2};
  BytePipe pipe(4, 2);
  std::thread producer(produce, &pipe, fills, false,
                       "the gzip data is corrupt");
  std::string got;
  std::string err;
  char buf[3];
  for (;;) {
    size_t n = 0;
    if (!pipe.read(buf, sizeof buf, &n, &err)) break;
    ASSERT_GT(n, 0u);
    got.append(buf, n);
  }
  producer.join();
  EXPECT_EQ(got, expectedBytes(fills));
  EXPECT_EQ(err, "the gzip data is corrupt");
  size_t n = 1;
  std::string again;
  EXPECT_FALSE(pipe.read(buf, sizeof buf, &n, &again));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(again, "the gzip data is corrupt");
}

// The same for a consumer that takes the blocks in place.
TEST(BytePipe, AFailureComesAfterTheBlocksBeforeIt) {
  const std::vector<size_t> fills = {4, 0, 4, 2};
  BytePipe pipe(4, 2);
  std::thread producer(produce, &pipe, fills, false,
                       "it shrank while it was read");
  std::string got;
  std::string err;
  for (;;) {
    const char* data = nullptr;
    size_t n = 0;
    if (!pipe.next(&data, &n, &err)) break;
    ASSERT_GT(n, 0u);
    got.append(data, n);
  }
  producer.join();
  EXPECT_EQ(got, expectedBytes(fills));
  EXPECT_EQ(err, "it shrank while it was read");
}

// ready() says whether the consumer's next call would wait.
TEST(BytePipe, ReadySaysWhetherTheConsumerWouldWait) {
  BytePipe pipe(4, 2);
  EXPECT_FALSE(pipe.ready());
  size_t size = 0;
  char* block = pipe.acquire(&size);
  block[0] = 'a';
  block[1] = 'b';
  EXPECT_FALSE(pipe.ready());  // filled, not yet handed on
  pipe.push(2);
  EXPECT_TRUE(pipe.ready());
  char c = 0;
  size_t got = 0;
  std::string err;
  ASSERT_TRUE(pipe.read(&c, 1, &got, &err));
  EXPECT_TRUE(pipe.ready());  // 'b' is left in the block in hand
  const char* data = nullptr;
  ASSERT_TRUE(pipe.next(&data, &got, &err));
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(*data, 'b');
  EXPECT_FALSE(pipe.ready());
  pipe.finish(true, "");
  EXPECT_TRUE(pipe.ready());  // the end
}

// A consumer that gives up wakes a producer waiting for a free block, and
// every later acquire() returns nullptr at once.
TEST(BytePipe, ClosingReleasesAWaitingProducer) {
  BytePipe pipe(16, 2);
  std::atomic<int> acquired{0};
  std::thread producer([&] {
    size_t size = 0;
    while (char* block = pipe.acquire(&size)) {
      ++acquired;
      block[0] = 'x';
      pipe.push(1);
    }
    EXPECT_EQ(pipe.acquire(&size), nullptr);
    pipe.finish(true, "");
  });
  // Both blocks filled: the producer waits for one to come back.
  while (acquired < 2) std::this_thread::yield();
  pipe.close();
  producer.join();
  EXPECT_EQ(acquired, 2);
}

}  // namespace
}  // namespace wp2d
