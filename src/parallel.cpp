/*
 * Runs one function at a time on a fixed set of threads, the caller acting as worker 0. A call
 * publishes its job under the mutex and raises generation_; each waiting thread sees the new
 * number, runs the job and lowers running_, and the caller waits for zero. Calls must not overlap
 * or nest, since job_, running_ and error_ describe a single call.
 */
#include "parallel.h"

#include <sched.h>

namespace wp2d {

unsigned availableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

WorkerPool::WorkerPool(unsigned threads) : size_(threads > 0 ? threads : 1) {
  threads_.reserve(size_ - 1);
  for (unsigned w = 1; w < size_; ++w) {
    threads_.emplace_back([this, w] { workerLoop(w); });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::runOne(unsigned worker) {
  try {
    (*job_)(worker);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::current_exception();
  }
}

void WorkerPool::workerLoop(unsigned worker) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Comparing with seen catches a job published before this thread began to wait, when the
      // notify was missed.
      start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    runOne(worker);
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0) done_.notify_one();
  }
}

void WorkerPool::runOnAll(const std::function<void(unsigned)>& fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A pointer is enough: fn outlives its use, as this call returns only after running_ reaches
    // 0.
    job_ = &fn;
    error_ = nullptr;
    running_ = size_ - 1;
    ++generation_;
  }
  start_.notify_all();
  runOne(0);
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return running_ == 0; });
    job_ = nullptr;
    error = error_;
    error_ = nullptr;
  }
  if (error) std::rethrow_exception(error);
}

void WorkerPool::runOn(size_t workers,
                       const std::function<void(unsigned)>& fn) {
  if (workers <= 1 || size_ == 1) {
    fn(0);
    return;
  }
  if (workers >= size_) {
    runOnAll(fn);
    return;
  }
  // Every thread still wakes: with size_ 7 and workers 3, workers 3 to 6 return at once.
  runOnAll([&fn, workers](unsigned w) {
    if (w < workers) fn(w);
  });
}

}  // namespace wp2d
