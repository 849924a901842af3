#include "parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace wp2d {
namespace {

TEST(WorkerPool, RunsEveryWorkerOncePerCall) {
  for (const unsigned size : {1u, 2u, 7u}) {
    SCOPED_TRACE(testing::Message() << size << " workers");
    WorkerPool pool(size);
    EXPECT_EQ(pool.size(), size);
    const std::unique_ptr<std::atomic<int>[]> calls(new std::atomic<int>[size]);
    // Before C++20, new[] leaves these atomics without a value, so each is set before use.
    for (unsigned w = 0; w < size; ++w) calls[w] = 0;
    constexpr int kCalls = 200;
    // Reusing one pool tests the wake-up between calls: a missed one would hang here, and a worker
    // running twice would spoil the counts.
    for (int round = 0; round < kCalls; ++round) {
      std::atomic<unsigned> running{0};
      pool.runOnAll([&](unsigned worker) {
        // ASSERT_LT leaves only the lambda, so a bad index skips both increments.
        ASSERT_LT(worker, size);
        ++calls[worker];
        ++running;
      });
      // Every call has returned by the time runOnAll does.
      ASSERT_EQ(running.load(), size) << "call " << round;
    }
    for (unsigned w = 0; w < size; ++w) {
      EXPECT_EQ(calls[w].load(), kCalls) << "worker " << w;
    }
  }
}

TEST(WorkerPool, WorkersRunAtTheSameTimeOnTheirOwnThreads) {
  // Each worker waits until all have arrived, which only ends if they run
  // at the same time; worker 0 is the calling thread.
  WorkerPool pool(7);
  std::atomic<unsigned> arrived{0};
  // Plain elements suffice because each worker writes only its own slot.
  std::vector<std::thread::id> ids(7);
  pool.runOnAll([&](unsigned worker) {
    ids[worker] = std::this_thread::get_id();
    ++arrived;
    while (arrived.load() < 7) std::this_thread::yield();
  });
  EXPECT_EQ(ids[0], std::this_thread::get_id());
  EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), 7u);

  WorkerPool single(1);
  std::thread::id only;
  single.runOnAll([&](unsigned) { only = std::this_thread::get_id(); });
  EXPECT_EQ(only, std::this_thread::get_id());
}

TEST(WorkerPool, AnExceptionIsRethrownAfterEveryCallEnded) {
  for (const unsigned size : {1u, 2u, 7u}) {
    for (unsigned thrower = 0; thrower < size; ++thrower) {
      SCOPED_TRACE(testing::Message()
                   << size << " workers, worker " << thrower << " throws");
      WorkerPool pool(size);
      std::atomic<unsigned> finished{0};
      try {
        pool.runOnAll([&](unsigned worker) {
          if (worker == thrower) throw std::runtime_error("worker failed");
          // The delay keeps the other workers busy after the throw, so a rethrow that did not wait
          // for them would find finished below size - 1.
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          ++finished;
        });
        ADD_FAILURE() << "nothing was thrown";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "worker failed");
      }
      EXPECT_EQ(finished.load(), size - 1);
      // The pool goes on working, and the error is not thrown again.
      std::atomic<unsigned> ran{0};
      pool.runOnAll([&](unsigned) { ++ran; });
      EXPECT_EQ(ran.load(), size);
    }
  }
}

TEST(WorkerPool, AvailableCpusIsAtLeastOne) { EXPECT_GE(availableCpus(), 1u); }

TEST(TaskCounter, HandsEachTaskOutOnce) {
  for (const size_t tasks : {size_t{0}, size_t{1}, size_t{100000}}) {
    SCOPED_TRACE(tasks);
    WorkerPool pool(7);
    TaskCounter counter(tasks);
    const std::unique_ptr<std::atomic<int>[]> taken(
        new std::atomic<int>[tasks + 1]);
    for (size_t t = 0; t < tasks; ++t) taken[t] = 0;
    pool.runOnAll([&](unsigned) {
      size_t t = 0;
      while (counter.next(&t)) ++taken[t];
      // Once empty, it stays empty and leaves *task alone.
      size_t untouched = 12345;
      EXPECT_FALSE(counter.next(&untouched));
      EXPECT_EQ(untouched, 12345u);
    });
    // A task handed out twice would leave 2 here, and a lost one 0.
    for (size_t t = 0; t < tasks; ++t) ASSERT_EQ(taken[t].load(), 1) << t;
  }
}

TEST(JobQueue, JobsAddedByRunningJobsAreAllRunOnce) {
  // A tree of jobs: job i adds jobs 2i + 1 and 2i + 2 below kJobs. The first
  // job sleeps before it adds its two, so that the other workers find the
  // queue empty while a job runs and must wait for what it adds rather than
  // leave.
  constexpr size_t kJobs = 20000;
  for (const unsigned threads : {1u, 2u, 7u}) {
    SCOPED_TRACE(threads);
    WorkerPool pool(threads);
    JobQueue<size_t> jobs;
    const std::unique_ptr<std::atomic<int>[]> ran(new std::atomic<int>[kJobs]);
    for (size_t i = 0; i < kJobs; ++i) ran[i] = 0;
    jobs.add(0);
    std::atomic<unsigned> returned{0};
    pool.runOnAll([&](unsigned) {
      jobs.drain([&](size_t i) {
        ++ran[i];
        if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const size_t child : {2 * i + 1, 2 * i + 2}) {
          if (child < kJobs) jobs.add(child);
        }
      });
      // Every job ran by the time any worker leaves.
      for (size_t i = 0; i < kJobs; ++i) ASSERT_EQ(ran[i].load(), 1) << i;
      ++returned;
    });
    EXPECT_EQ(returned.load(), threads);
  }
}

TEST(JobQueue, AJobThatThrowsLeavesNoWorkerWaiting) {
  WorkerPool pool(7);
  JobQueue<int> jobs;
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) jobs.add(i);
  EXPECT_THROW(pool.runOnAll([&](unsigned) {
                 jobs.drain([&](int i) {
                   ++ran;
                   if (i == 50) throw std::runtime_error("job 50");
                 });
               }),
               std::runtime_error);
  // The worker that threw left; the others ran every other job.
  EXPECT_EQ(ran.load(), 100);
}

TEST(AtomicMin, KeepsTheSmallestValueFromEveryThread) {
  WorkerPool pool(7);
  std::atomic<size_t> smallest{SIZE_MAX};
  pool.runOnAll([&](unsigned worker) {
    // Each worker counts down from 7000 + worker to 7 + worker, so the threads keep competing to
    // lower the target. The least value is 1 * 7 + 0 = 7, from worker 0.
    for (size_t v = 1000; v > 0; --v) atomicMin(&smallest, v * 7 + worker);
    // The target is at most 13 by now, since this worker has already offered 7 + worker.
    atomicMin(&smallest, size_t{5000});  // larger: no effect
  });
  EXPECT_EQ(smallest.load(), 7u);
}

}  // namespace
}  // namespace wp2d
