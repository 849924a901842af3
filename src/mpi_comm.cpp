/*
 * Wraps the MPI calls of a run in operations on 64-bit words, strings and byte buffers, all over
 * MPI_COMM_WORLD. Sizes pass through asCount() because MPI takes counts and offsets as int. Where
 * the receiving side cannot know a length, the length travels first or is probed, and only then is
 * the buffer sized and filled. An MpiSession must exist before a Comm is built, since the
 * constructor of Comm already asks MPI for rank and size.
 */
#include "mpi_comm.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "console.h"

namespace wp2d {
namespace {

// Separate tags keep receive()'s probe from matching a word sent by sendWord(), and the other way
// round.
constexpr int kTagStream = 1;  // send()/receive(), first()'s text
constexpr int kTagWord = 2;    // sendWord()/receiveWord()

// INT_MAX itself still passes; one byte more throws. The throw happens on this process alone, so
// main() has to end the others, which may be waiting in a collective call.
int asCount(size_t n) {
  // Parts above 2 GiB are a caller's bug; fail loudly rather than wrap.
  if (n > static_cast<size_t>(INT_MAX)) throw std::bad_alloc();
  return static_cast<int>(n);
}

}  // namespace

MpiSession::MpiSession(int* argc, char*** argv) {
  int provided = 0;
  MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided);
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  rank_ = static_cast<unsigned>(rank);
  size_ = static_cast<unsigned>(size);
}

// No MPI call may follow this, so main() keeps the session outside its try block, whose handler
// still uses Comm.
MpiSession::~MpiSession() { MPI_Finalize(); }

Comm::Comm() {
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  rank_ = static_cast<unsigned>(rank);
  size_ = static_cast<unsigned>(size);
}

uint64_t Comm::sum(uint64_t v) const {
  uint64_t out = 0;
  MPI_Allreduce(&v, &out, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
  return out;
}

uint64_t Comm::minimum(uint64_t v) const {
  uint64_t out = 0;
  MPI_Allreduce(&v, &out, 1, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD);
  return out;
}

uint64_t Comm::maximum(uint64_t v) const {
  uint64_t out = 0;
  MPI_Allreduce(&v, &out, 1, MPI_UINT64_T, MPI_MAX, MPI_COMM_WORLD);
  return out;
}

bool Comm::any(bool v) const {
  int in = v ? 1 : 0, out = 0;
  MPI_Allreduce(&in, &out, 1, MPI_INT, MPI_LOR, MPI_COMM_WORLD);
  return out != 0;
}

uint64_t Comm::sumBefore(uint64_t v) const {
  uint64_t out = 0;
  MPI_Exscan(&v, &out, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
  return rank_ == 0 ? 0 : out;  // undefined on the first process
}

// With {2}, {3} and {4} on three processes, *values becomes {0}, {2} and {5}, and *totals {9} on
// each. Every process must pass the same number of elements: an empty vector skips both collective
// calls.
void Comm::sumBefore(std::vector<uint64_t>* values,
                     std::vector<uint64_t>* totals) const {
  const int n = asCount(values->size());
  totals->assign(values->size(), 0);
  std::vector<uint64_t> before(values->size(), 0);
  if (n == 0) return;
  MPI_Exscan(values->data(), before.data(), n, MPI_UINT64_T, MPI_SUM,
             MPI_COMM_WORLD);
  MPI_Allreduce(values->data(), totals->data(), n, MPI_UINT64_T, MPI_SUM,
                MPI_COMM_WORLD);
  // MPI leaves the first process's result undefined, so the zeros set above cannot be relied on.
  if (rank_ == 0) std::fill(before.begin(), before.end(), 0);
  values->swap(before);
}

void Comm::broadcast(uint64_t* v, unsigned root) const {
  MPI_Bcast(v, 1, MPI_UINT64_T, static_cast<int>(root), MPI_COMM_WORLD);
}

void Comm::broadcast(std::string* s, unsigned root) const {
  uint64_t size = s->size();
  broadcast(&size, root);
  s->resize(static_cast<size_t>(size));
  // Every process holds root's size by now, so all of them skip or make this call together.
  if (size > 0) {
    MPI_Bcast(s->data(), asCount(s->size()), MPI_CHAR, static_cast<int>(root),
              MPI_COMM_WORLD);
  }
}

std::vector<std::string> Comm::allGather(const std::string& mine) const {
  const int size = asCount(mine.size());
  std::vector<int> sizes(size_), starts(size_);
  MPI_Allgather(&size, 1, MPI_INT, sizes.data(), 1, MPI_INT, MPI_COMM_WORLD);
  size_t total = 0;
  for (unsigned r = 0; r < size_; ++r) {
    // Sizes 3, 0 and 2 give starts 0, 3 and 3.
    starts[r] = asCount(total);
    total += static_cast<size_t>(sizes[r]);
  }
  std::string all(total, '\0');
  // Called for its check only: the loop tests where each part starts, not where the last one ends.
  asCount(total);
  MPI_Allgatherv(mine.data(), size, MPI_CHAR, all.data(), sizes.data(),
                 starts.data(), MPI_CHAR, MPI_COMM_WORLD);
  std::vector<std::string> out(size_);
  for (unsigned r = 0; r < size_; ++r) {
    out[r] = all.substr(static_cast<size_t>(starts[r]),
                        static_cast<size_t>(sizes[r]));
  }
  return out;
}

void Comm::exchange(const std::vector<std::vector<std::string_view>>& toEach,
                    BigArray<char>* sendBuffer, BigArray<char>* received,
                    std::vector<size_t>* from) const {
  std::vector<int> sendCounts(size_), sendStarts(size_);
  std::vector<int> recvCounts(size_), recvStarts(size_);
  // One contiguous buffer, as MPI_Alltoallv wants it.
  sendBuffer->clear();
  for (unsigned d = 0; d < size_; ++d) {
    // Kept as an offset, not a pointer, since later appends may move the buffer.
    sendStarts[d] = asCount(sendBuffer->size());
    for (const std::string_view part : toEach[d]) {
      sendBuffer->append(part.data(), part.size());
    }
    sendCounts[d] =
        asCount(sendBuffer->size() - static_cast<size_t>(sendStarts[d]));
  }
  // Tells each process how much to expect from every other, so that *received can be sized before
  // the bytes arrive.
  MPI_Alltoall(sendCounts.data(), 1, MPI_INT, recvCounts.data(), 1, MPI_INT,
               MPI_COMM_WORLD);
  // The extra entry closes the last range: counts 10, 0 and 5 give 0, 10, 10, 15.
  from->assign(size_ + 1, 0);
  size_t got = 0;
  for (unsigned s = 0; s < size_; ++s) {
    recvStarts[s] = asCount(got);
    (*from)[s] = got;
    got += static_cast<size_t>(recvCounts[s]);
  }
  (*from)[size_] = got;
  asCount(got);
  received->resize(got);
  MPI_Alltoallv(sendBuffer->data(), sendCounts.data(), sendStarts.data(),
                MPI_CHAR, received->data(), recvCounts.data(),
                recvStarts.data(), MPI_CHAR, MPI_COMM_WORLD);
}

// Positions 7, 3 and 3 give smallest 3 and owner 1, so process 1 sends its text to process 0. On
// the other processes *text stays as it was.
uint64_t Comm::first(uint64_t position, std::string* text) const {
  const uint64_t smallest = minimum(position);
  // The minimum is the same everywhere, so all processes leave here together and none waits in the
  // second reduction.
  if (smallest == UINT64_MAX) return smallest;
  const auto owner =
      static_cast<unsigned>(minimum(position == smallest ? rank_ : UINT64_MAX));
  // When process 0 is the owner, its *text is already the right one.
  if (owner != 0) {
    if (rank_ == owner) send(text->data(), text->size(), 0);
    if (rank_ == 0) receive(owner, text);
  }
  return smallest;
}

// MPI_Send may block until the receiver takes the message, so both sides must follow the same
// order.
void Comm::send(const char* data, size_t size, unsigned to) const {
  MPI_Send(data, asCount(size), MPI_CHAR, static_cast<int>(to), kTagStream,
           MPI_COMM_WORLD);
}

void Comm::sendWord(uint64_t v, unsigned to) const {
  MPI_Send(&v, 1, MPI_UINT64_T, static_cast<int>(to), kTagWord, MPI_COMM_WORLD);
}

uint64_t Comm::receiveWord(unsigned from) const {
  uint64_t v = 0;
  MPI_Recv(&v, 1, MPI_UINT64_T, static_cast<int>(from), kTagWord,
           MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  return v;
}

// Probing gives the length before the buffer is sized. MPI keeps messages of one sender and tag in
// order, so the receive below takes the very message that was probed.
void Comm::receive(unsigned from, std::string* buffer) const {
  MPI_Status status;
  MPI_Probe(static_cast<int>(from), kTagStream, MPI_COMM_WORLD, &status);
  int count = 0;
  MPI_Get_count(&status, MPI_CHAR, &count);
  buffer->resize(static_cast<size_t>(count));
  MPI_Recv(buffer->data(), count, MPI_CHAR, static_cast<int>(from), kTagStream,
           MPI_COMM_WORLD, MPI_STATUS_IGNORE);
}

void Comm::barrier() const { MPI_Barrier(MPI_COMM_WORLD); }

void Comm::abort(std::string_view text) const {
  // Written first, because MPI_Abort may end this process at once.
  urgent(text);
  MPI_Abort(MPI_COMM_WORLD, 1);
  std::_Exit(1);  // MPI_Abort does not return
}

}  // namespace wp2d
