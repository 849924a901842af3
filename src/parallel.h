// Running work on every core: a fixed set of worker threads that a stage
// hands one function at a time.
#ifndef WP2D_PARALLEL_H_
#define WP2D_PARALLEL_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace wp2d {

// The CPUs this process may run on (sched_getaffinity), at least 1.
unsigned availableCpus();

// `threads` workers: the calling thread is worker 0, and threads - 1 more are
// started once and wait between calls. A pool of 1 starts no thread at all,
// so a single-threaded run is exactly the calling thread doing the work.
class WorkerPool {
 public:
  // REQUIRES: threads >= 1.
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned size() const { return size_; }

  // Calls fn(worker) once on every worker, 0 .. size() - 1, and returns when
  // every call has returned. The calls run at the same time; fn shares work
  // out itself (usually by taking task numbers from an atomic counter, see
  // TaskCounter). An exception thrown by any call is rethrown here, after
  // all calls have ended (the first one thrown wins).
  void runOnAll(const std::function<void(unsigned worker)>& fn);

  // The same on the first `workers` workers only (at least one): with one,
  // fn(0) runs on the calling thread and no other thread is woken, which is
  // what small jobs want.
  void runOn(size_t workers, const std::function<void(unsigned worker)>& fn);

 private:
  void workerLoop(unsigned worker);
  void runOne(unsigned worker);

  unsigned size_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<void(unsigned)>* job_ = nullptr;
  uint64_t generation_ = 0;  // one per runOnAll call
  unsigned running_ = 0;     // workers still inside the current call
  bool stopping_ = false;
  std::exception_ptr error_;
  std::vector<std::thread> threads_;
};

// Hands out task numbers 0, 1, 2, ... to whoever asks, each once.
class TaskCounter {
 public:
  explicit TaskCounter(size_t tasks) : tasks_(tasks) {}
  // Sets *task to the next unclaimed task; false when none is left.
  bool next(size_t* task) {
    const size_t t = next_.fetch_add(1, std::memory_order_relaxed);
    if (t >= tasks_) return false;
    *task = t;
    return true;
  }

 private:
  std::atomic<size_t> next_{0};
  size_t tasks_;
};

// Jobs that the jobs being run may add to, such as the larger parts of a
// sort that its first passes split off: workers that drain() the queue take
// them in turn, so that a few large jobs that split are shared by all
// workers, not left to as many of them. A job counts as running until its
// run returns; drain() waits while no job is left but some run, since they
// may add more.
template <typename Job>
class JobQueue {
 public:
  void add(Job job) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    more_.notify_one();
  }

  // Runs run(job) on the calling thread for the jobs it takes, the last
  // added first, until no job is left and none runs. A job whose run throws
  // stops counting as running; the exception leaves drain().
  template <typename Run>
  void drain(const Run& run) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!jobs_.empty()) {
        Job job = std::move(jobs_.back());
        jobs_.pop_back();
        ++running_;
        lock.unlock();
        struct Finished {
          JobQueue* queue;
          std::unique_lock<std::mutex>* lock;
          ~Finished() {
            lock->lock();
            if (--queue->running_ == 0 && queue->jobs_.empty()) {
              queue->more_.notify_all();
            }
          }
        };
        {
          const Finished finished{this, &lock};
          run(job);
        }
        continue;
      }
      if (running_ == 0) return;
      more_.wait(lock);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable more_;  // a job added, or the last one done
  std::vector<Job> jobs_;         // guarded by mutex_
  size_t running_ = 0;            // guarded by mutex_
};

// Lowers *target to value when value is smaller.
template <typename T>
void atomicMin(std::atomic<T>* target, T value) {
  T seen = target->load(std::memory_order_relaxed);
  while (value < seen &&
         !target->compare_exchange_weak(seen, value,
                                        std::memory_order_relaxed)) {
  }
}

}  // namespace wp2d

#endif  // WP2D_PARALLEL_H_
