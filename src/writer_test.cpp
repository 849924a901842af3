#include "writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "parallel.h"

namespace wp2d {
namespace {

std::string textOf(const OutputText& t) {
  return std::string(t.data(), t.size());
}

TEST(OutputText, HeaderAndPairLines) {
  OutputText t;
  t.header("region", ';', "product");
  t.pair("north", "plum");
  t.pair("", "");
  t.pair(std::string("a\0b", 3), "\xC3\xA9");
  EXPECT_EQ(textOf(t), "region;product\nnorth\tplum\n\t\n" +
                           std::string("a\0b", 3) + "\t\xC3\xA9\n");
  t.clear();
  EXPECT_EQ(t.size(), 0u);
  t.header("Dim1", '\0', "Dim2");
  t.append("more");
  EXPECT_EQ(textOf(t), std::string("Dim1\0Dim2\nmore", 14));

  // Lines far longer than the usual ones.
  const std::string longName(3 << 20, 'n');
  OutputText big;
  big.pair("A", longName);
  big.pair(longName, "B");
  const std::string want = "A\t" + longName + "\n" + longName + "\tB\n";
  EXPECT_EQ(big.size(), want.size());
  EXPECT_TRUE(textOf(big) == want);
}

TEST(PendingPairs, WritesEveryPairInOrderAcrossFlushes) {
  // Pairs wait and are written a half of the queue at a time; flushes
  // between runs of every length leave the queue anywhere in its ring.
  const std::string dim2s = "a,bb,,c\xC3\xA9,";
  const char* const starts[] = {dim2s.data(), dim2s.data() + 2,
                                dim2s.data() + 5, dim2s.data() + 6};
  const char* const names[] = {"a", "bb", "", "c\xC3\xA9"};
  PendingPairs pending;
  OutputText got;
  std::string want;
  size_t made = 0;
  for (size_t run : {1u, 5u, 16u, 17u, 31u, 32u, 33u, 64u, 100u, 0u, 3u}) {
    for (size_t i = 0; i < run; ++i, ++made) {
      const std::string_view dim1 = made % 3 == 0 ? "x" : "group";
      const std::string_view prefix = made % 2 == 0 ? "" : "7\t";
      pending.add(prefix, dim1, starts[made % 4], ',', &got);
      want += std::string(prefix) + std::string(dim1) + "\t" +
              names[made % 4] + "\n";
    }
    pending.flush(&got);
    ASSERT_EQ(textOf(got), want) << "after a run of " << run;
  }
}

// A sink that keeps everything, or fails at its `failAt`-th call (from 0).
struct Sink {
  std::string got;
  int calls = 0;
  int failAt = -1;
  bool failed = false;
  ByteSink fn() {
    return [this](const char* p, size_t n, std::string* err) {
      EXPECT_FALSE(failed) << "written to after it failed";
      if (calls++ == failAt) {
        failed = true;
        *err = "No space left on device";
        return false;
      }
      got.append(p, n);
      return true;
    };
  }
};

void deliver(OrderedOutput* out, size_t piece, const std::string& text,
             bool done) {
  OutputText t;
  t.append(text);
  out->deliver(piece, &t, done);
  EXPECT_EQ(t.size(), 0u) << "the text was not taken";
}

TEST(OrderedOutput, PiecesReachTheSinkInTheirOrder) {
  Sink sink;
  const ByteSink fn = sink.fn();
  OrderedOutput out(&fn);
  deliver(&out, 0, "zero.", false);
  EXPECT_EQ(sink.got, "zero.");  // its turn: written at once
  deliver(&out, 2, "two.", true);
  deliver(&out, 3, "three-a.", false);
  deliver(&out, 1, "one-a.", false);
  EXPECT_EQ(sink.got, "zero.");  // 1 waits for 0 to be done
  deliver(&out, 0, "", true);
  EXPECT_EQ(sink.got, "zero.one-a.");
  deliver(&out, 3, "three-b.", false);
  deliver(&out, 1, "one-b.", true);
  // 1 done: 2 (done) and what 3 has so far follow.
  EXPECT_EQ(sink.got, "zero.one-a.one-b.two.three-a.three-b.");
  deliver(&out, 3, "three-c.", true);
  deliver(&out, 4, "four.", true);
  EXPECT_EQ(sink.got, "zero.one-a.one-b.two.three-a.three-b.three-c.four.");
  std::string err;
  EXPECT_TRUE(out.ok(&err));
}

TEST(OrderedOutput, PiecesFromManyThreadsComeOutInOrder) {
  // 7 workers make 300 pieces, each in three parts, in an order that
  // differs from worker to worker: from the far end of the list, so that
  // nearly every piece waits, or in order through a slow sink, so that
  // pieces and parts of the piece being written arrive while it is.
  constexpr size_t kPieces = 300;
  const auto part = [](size_t piece, int k) {
    std::string s = "<";  // (not "<" + ...: GCC 12 warns wrongly about it)
    s += std::to_string(piece) + "." + std::to_string(k) + ">";
    return s;
  };
  std::string want;
  for (size_t p = 0; p < kPieces; ++p) {
    for (int k = 0; k < 3; ++k) want += part(p, k);
  }
  for (int round = 0; round < 5; ++round) {
    const bool inOrder = round % 2 == 1;
    Sink sink;
    const ByteSink plain = sink.fn();
    const ByteSink slow = [&plain](const char* p, size_t n, std::string* e) {
      for (int i = 0; i < 20; ++i) std::this_thread::yield();
      return plain(p, n, e);
    };
    OrderedOutput out(inOrder ? &slow : &plain);
    WorkerPool pool(7);
    TaskCounter tasks(kPieces);
    pool.runOnAll([&](unsigned) {
      size_t t;
      while (tasks.next(&t)) {
        const size_t piece = inOrder ? t : kPieces - 1 - t;
        for (int k = 0; k < 3; ++k)
          deliver(&out, piece, part(piece, k), k == 2);
      }
    });
    EXPECT_TRUE(sink.got == want) << "round " << round;
    std::string err;
    EXPECT_TRUE(out.ok(&err));
  }
}

TEST(OrderedOutput, LaterPiecesWaitWhileTooMuchTextWaits) {
  // While the piece whose turn it is is held back, a caller's later pieces
  // are taken until kMaxWaiting bytes wait; the caller then waits for the
  // writing, which starts with the held piece, and everything comes out.
  constexpr size_t kPiece = size_t{1} << 20;
  constexpr size_t kTaken = OrderedOutput::kMaxWaiting / kPiece;
  constexpr size_t kLater = kTaken + 8;
  const auto text = [](size_t piece) {
    return std::string(kPiece, static_cast<char>('a' + piece % 26));
  };
  Sink sink;
  const ByteSink fn = sink.fn();
  OrderedOutput out(&fn);
  std::atomic<size_t> taken{0};
  std::thread later([&] {
    for (size_t p = 1; p <= kLater; ++p) {
      deliver(&out, p, text(p), true);
      taken.fetch_add(1);
    }
  });
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (taken.load() < kTaken && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(taken.load(), kTaken);
  EXPECT_EQ(sink.calls, 0);
  deliver(&out, 0, "zero.", true);
  later.join();
  EXPECT_EQ(taken.load(), kLater);
  std::string want = "zero.";
  for (size_t p = 1; p <= kLater; ++p) want += text(p);
  EXPECT_TRUE(sink.got == want);
  std::string err;
  EXPECT_TRUE(out.ok(&err));
}

TEST(OrderedOutput, ACallerIsLeftNoLargerBufferThanItHandsIn) {
  // A piece of 8 MB waits in parts of a megabyte; once written, the
  // buffers it leaves go to callers whose parts wait, as a megabyte each:
  // a buffer the whole piece had grown into would leave a worker holding
  // 8 MB for every megabyte it hands on.
  constexpr size_t kPart = size_t{1} << 20;
  Sink sink;
  const ByteSink fn = sink.fn();
  OrderedOutput out(&fn);
  OutputText text;
  for (int k = 0; k < 8; ++k) {
    text.append(std::string(kPart, static_cast<char>('a' + k)));
    out.deliver(1, &text, k == 7);
  }
  deliver(&out, 0, "zero.", true);
  EXPECT_EQ(sink.got.size(), 5 + 8 * kPart);
  for (size_t piece = 3; piece < 8; ++piece) {
    OutputText later;
    later.append(std::string(kPart, 'x'));
    out.deliver(piece, &later, true);
    EXPECT_LE(later.capacity(), kPart) << "piece " << piece;
  }
  deliver(&out, 2, "two.", true);
  EXPECT_EQ(sink.got.size(), 5 + 8 * kPart + 4 + 5 * kPart);
  std::string err;
  EXPECT_TRUE(out.ok(&err));
}

TEST(OrderedOutput, ManyWorkersHeldBackBySlowWritingAllGetThrough) {
  // 8 workers make 4000 pieces of up to 1.5 KB, in parts, each worker
  // through one reused text as the draws do, for a slow sink and room for
  // 16 KB of waiting text. Workers are held back and resumed over and over
  // (a missed wake-up hangs here), every byte comes out in order, and the
  // text waiting never grows far beyond the room: a piece per worker.
  constexpr size_t kPieces = 4000;
  constexpr size_t kRoom = 16 << 10;
  constexpr unsigned kWorkers = 8;
  const auto part = [](size_t piece, int k) {
    return std::string(1 + (piece * 7919 + static_cast<size_t>(k) * 104729) % 500,
                       static_cast<char>('a' + (piece + static_cast<size_t>(k)) % 26));
  };
  std::string want;
  for (size_t p = 0; p < kPieces; ++p) {
    for (int k = 0; k < 3; ++k) want += part(p, k);
  }
  std::string got;
  std::atomic<size_t> handedIn{0};
  size_t mostAhead = 0;
  const ByteSink slow = [&](const char* p, size_t n, std::string*) {
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    got.append(p, n);
    const size_t in = handedIn.load();
    if (in > got.size()) mostAhead = std::max(mostAhead, in - got.size());
    return true;
  };
  OrderedOutput out(&slow, kRoom);
  WorkerPool pool(kWorkers);
  TaskCounter tasks(kPieces);
  pool.runOnAll([&](unsigned) {
    OutputText text;
    size_t piece;
    while (tasks.next(&piece)) {
      for (int k = 0; k < 3; ++k) {
        const std::string s = part(piece, k);
        text.append(s);
        out.deliver(piece, &text, k == 2);
        ASSERT_EQ(text.size(), 0u);
        handedIn.fetch_add(s.size());
      }
    }
  });
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_LE(mostAhead, kRoom + kWorkers * 1500);
  std::string err;
  EXPECT_TRUE(out.ok(&err));
}

TEST(OrderedOutput, AWorkerThatThrowsDoesNotLeaveTheOthersWaiting) {
  // The worker with piece 0 fails (as a draw that runs out of memory
  // does) while the others' later pieces fill the room for waiting text:
  // without the abandoning they would wait for piece 0 for ever.
  constexpr size_t kPiece = size_t{1} << 20;
  constexpr size_t kPieces = OrderedOutput::kMaxWaiting / kPiece * 2;
  Sink sink;
  const ByteSink fn = sink.fn();
  OrderedOutput out(&fn);
  WorkerPool pool(4);
  TaskCounter tasks(kPieces);
  std::atomic<size_t> delivered{0};
  const std::string text(kPiece, 'x');
  EXPECT_THROW(pool.runOn(4,
                          [&](unsigned) {
                            const AbandonOnThrow abandonOnThrow(&out);
                            size_t piece;
                            while (tasks.next(&piece)) {
                              if (piece == 0) {
                                while (delivered.load() <
                                       OrderedOutput::kMaxWaiting / kPiece) {
                                  std::this_thread::yield();
                                }
                                throw std::bad_alloc();
                              }
                              deliver(&out, piece, text, true);
                              delivered.fetch_add(1);
                            }
                          }),
               std::bad_alloc);
  EXPECT_EQ(sink.calls, 0);
  std::string err;
  EXPECT_FALSE(out.ok(&err));
}

TEST(OrderedOutput, ASinkFailureDropsTheRestAndIsReported) {
  for (const int failAt : {0, 1, 2}) {
    SCOPED_TRACE(failAt);
    Sink sink;
    sink.failAt = failAt;
    const ByteSink fn = sink.fn();
    OrderedOutput out(&fn);
    deliver(&out, 1, "one.", true);
    deliver(&out, 0, "zero.", true);
    deliver(&out, 2, "two.", false);
    deliver(&out, 3, "three.", true);
    deliver(&out, 2, "two-b.", true);
    deliver(&out, 4, "four.", true);
    std::string err;
    EXPECT_FALSE(out.ok(&err));
    EXPECT_EQ(err, "No space left on device");
    EXPECT_EQ(sink.calls, failAt + 1);
    const std::string all = "zero.one.two.two-b.three.four.";
    EXPECT_EQ(sink.got, std::string(all, 0,
                                    failAt == 0   ? 0
                                    : failAt == 1 ? 5
                                                  : 9));
  }
}

TEST(HeldOutput, KeepsEverythingInOrderBeyondItsMemory) {
  for (const size_t limit : {size_t{0}, size_t{100}, size_t{1} << 30}) {
    SCOPED_TRACE(limit);
    HeldOutput held(limit);
    std::string want;
    std::string err;
    // About 5 MB in pieces of up to 7 kB: beyond the small limits the rest
    // goes to a temporary file, read back in several blocks.
    for (size_t i = 0; want.size() < (size_t{5} << 20); ++i) {
      const std::string piece(1 + (i * 7919) % 7000,
                              static_cast<char>('a' + i % 26));
      ASSERT_TRUE(held.add(piece.data(), piece.size(), &err)) << err;
      want += piece;
    }
    Sink sink;
    ASSERT_TRUE(held.replay(sink.fn(), &err)) << err;
    EXPECT_EQ(sink.got.size(), want.size());
    EXPECT_TRUE(sink.got == want);
  }
}

TEST(HeldOutput, FailuresOfTheSinkAndOfTheTemporaryFile) {
  {
    HeldOutput held(4);
    std::string err;
    ASSERT_TRUE(held.add("abcdefgh", 8, &err)) << err;
    Sink sink;
    sink.failAt = 0;
    EXPECT_FALSE(held.replay(sink.fn(), &err));
    EXPECT_EQ(err, "No space left on device");
  }
  const char* const old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", "/nonexistent-wp2d-dir", 1);
  {
    HeldOutput held(4);
    std::string err;
    EXPECT_TRUE(held.add("abc", 3, &err));  // fits in memory
    EXPECT_FALSE(held.add("defgh", 5, &err));
    EXPECT_EQ(err,
              "no temporary file in /nonexistent-wp2d-dir: No such file or "
              "directory");
  }
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace wp2d
