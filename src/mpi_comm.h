// The processes of a run started by MPI (mpirun, srun), and the few
// collective operations the run needs, on plain values and bytes. Only the
// main thread of a process calls MPI.
//
// Every collective operation here must be called by every process, in the
// same order, with the same `root`; none of them fails in a way a caller
// could handle: MPI's default error handler ends the whole job on a failed
// communication (only file operations return errors; see mpi_run.cpp).
#ifndef WP2D_MPI_COMM_H_
#define WP2D_MPI_COMM_H_

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "big_array.h"

namespace wp2d {

// MPI for the lifetime of the object: MPI_Init_thread (MPI_THREAD_FUNNELED)
// on construction, MPI_Finalize on destruction.
class MpiSession {
 public:
  MpiSession(int* argc, char*** argv);
  ~MpiSession();
  MpiSession(const MpiSession&) = delete;
  MpiSession& operator=(const MpiSession&) = delete;

  unsigned rank() const { return rank_; }
  unsigned size() const { return size_; }

 private:
  unsigned rank_ = 0;
  unsigned size_ = 1;
};

// Collective operations over MPI_COMM_WORLD.
class Comm {
 public:
  Comm();

  unsigned rank() const { return rank_; }
  unsigned size() const { return size_; }
  bool first() const { return rank_ == 0; }

  // Reductions over every process.
  uint64_t sum(uint64_t v) const;
  uint64_t minimum(uint64_t v) const;
  uint64_t maximum(uint64_t v) const;
  bool any(bool v) const;
  // The sum of the values of the processes before this one (0 on the
  // first), and of each element: (*values)[i] becomes the sum of element i
  // of the processes before this one, *totals the sums over every process.
  uint64_t sumBefore(uint64_t v) const;
  void sumBefore(std::vector<uint64_t>* values,
                 std::vector<uint64_t>* totals) const;

  // `root`'s value, on every process.
  void broadcast(uint64_t* v, unsigned root = 0) const;
  void broadcast(std::string* s, unsigned root = 0) const;

  // Every process's bytes, in process order, on every process.
  std::vector<std::string> allGather(const std::string& mine) const;

  // Sends the parts toEach[d], one after another, to process d and fills
  // *received with what came from every process: from process s,
  // received[from[s], from[s + 1]). What goes to one process must be below
  // 2 GiB, and so must everything received. *sendBuffer is working memory,
  // kept for the next call, as *received's memory is.
  void exchange(const std::vector<std::vector<std::string_view>>& toEach,
                BigArray<char>* sendBuffer, BigArray<char>* received,
                std::vector<size_t>* from) const;

  // The process with the smallest `position` (the lowest such process on a
  // tie) and that position, on every process; UINT64_MAX for none. On the
  // first process *text becomes that process's text.
  uint64_t first(uint64_t position, std::string* text) const;

  // Point to point, for streaming output to the first process in order.
  void send(const char* data, size_t size, unsigned to) const;
  void sendWord(uint64_t v, unsigned to) const;
  uint64_t receiveWord(unsigned from) const;
  // Receives the next message from `from` (up to 2 GiB) into *buffer.
  void receive(unsigned from, std::string* buffer) const;

  void barrier() const;

  // For what no process can handle (rows that arrive damaged, memory that
  // runs out): writes `text` as one line on standard error, whatever the
  // console says, and ends every process of the job with status 1.
  [[noreturn]] void abort(std::string_view text) const;

 private:
  unsigned rank_ = 0;
  unsigned size_ = 1;
};

}  // namespace wp2d

#endif  // WP2D_MPI_COMM_H_
