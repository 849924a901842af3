// A growable array for millions of small records.
#ifndef WP2D_BIG_ARRAY_H_
#define WP2D_BIG_ARRAY_H_

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace wp2d {

// ThreadSanitizer does not follow mremap: the shadow of the pages it moves
// keeps the accesses of their former owner, and reports races that are none.
// Its builds grow an array by mapping, copying and unmapping instead.
#if defined(__SANITIZE_THREAD__)
#define WP2D_GROW_BY_MREMAP 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WP2D_GROW_BY_MREMAP 0
#endif
#endif
#ifndef WP2D_GROW_BY_MREMAP
#define WP2D_GROW_BY_MREMAP 1
#endif

// The huge page size the large arrays are laid out for.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// Which pages the large arrays of this process take. Fresh memory costs
// what the kernel and, on a virtual machine, the host take to provide it,
// and on the machines this runs on that depends on the page size and on
// what the host still backs: one machine took a third as long for a fresh
// huge page as for 512 small ones; another takes six times as long, unless
// the huge page is one that a process freed a moment ago, which costs a
// twentieth (runs one after the other). So huge pages are asked for until a
// fresh one is seen to cost more than the same bytes in small pages; from
// then on small pages (see adviseFreshPages and checkFreshPages).
// Thread-safe.
bool hugePagesChosen();

// Gives a large array's mapping[0, size), whose part from freshFrom on
// nothing has touched yet, the page size hugePagesChosen() says. With huge
// pages chosen and a fresh part of 4 MiB or more it also measures: it
// touches one huge page of the fresh part (the array is about to touch it
// anyway) and, the first time, 2 MiB of small pages in a mapping of their
// own; when the huge page took longer, it chooses small pages for this
// mapping's untouched pages and every later mapping.
// REQUIRES: mapping is a private anonymous mapping of `size` bytes, and
// freshFrom is a multiple of the page size.
void adviseFreshPages(char* mapping, size_t size, size_t freshFrom);

// While huge pages stay chosen, a large array measures again as it fills:
// the first huge pages a growth takes can be ones a process freed a moment
// ago and the rest ones the host backs anew, six times as costly as small
// pages. Every kFreshCheckBytes of a huge-page mapping that it is about to
// fill, it times the fault of one huge page there, and chooses small pages
// as adviseFreshPages does when that took longer than 2 MiB of small ones.
inline constexpr size_t kFreshCheckBytes = size_t{8} << 20;

// The check at offset `at` of mapping[0, bytes), whose pages from `at` on
// the caller is about to fill (their content, if any, is kept): returns
// where the next check is, or SIZE_MAX when no more are made (small pages
// chosen, by this check or another; then the mapping's untouched pages are
// small ones).
size_t checkFreshPages(char* mapping, size_t bytes, size_t at);

// For tests: start again from `huge`, with smallPageNanos as the measured
// cost of 2 MiB of small pages (-1: not measured yet).
void resetPageChoiceForTest(bool huge, int64_t smallPageNanos);

class WorkerPool;

// Giving pages back costs the kernel about a fifth of what getting them
// cost, on one thread: the 650 MB a run of 20M rows ends with took 70 ms to
// unmap, a quarter of the whole run on 15 CPUs. From holdReleasedMappings()
// on, the mappings that arrays give back (by any thread) are kept until
// returnHeldMappings(pool), which has the pool's workers give their pages
// back in parallel, then unmaps them (and gives later ones back at once
// again). Both are thread-safe.
void holdReleasedMappings();
void returnHeldMappings(WorkerPool* pool);

// The same while the calling thread (worker 0) runs `alongside`, which
// the others need not wait for: they give the pages back meanwhile, and
// the caller joins them when it is done. A run's last serial step (the
// output's sync and rename) takes that long anyway. Returns when both are
// done; an exception thrown by `alongside` is rethrown then.
void returnHeldMappingsWhile(WorkerPool* pool,
                             const std::function<void()>& alongside);

// Unmaps mapping[0, bytes), or keeps it for returnHeldMappings() while
// mappings are held.
void releaseMapping(void* mapping, size_t bytes) noexcept;

// Spare pages. Fresh memory costs a page fault and the zeroing of every
// page, and where a run sorts ten million groups it gives up and takes
// hundreds of megabytes a step: the index's tables, then the sort records,
// then the groups in key order. An array given up with
// BigArray::giveToSpare() leaves its pages, still resident, to arrays
// sized with BigArray::resizeFromSpare(), whose mappings are then made of
// them (moved with mremap, not copied) as far as they reach. Spare pages
// are not counted twice: what was resident stays resident. dropSpare(pool)
// gives the rest back, the workers of `pool` a share each (the calling
// thread alone without a pool); returnHeldMappings() does too.
// Thread-safe.
void dropSpare(WorkerPool* pool);
// Bytes of spare pages kept now (tests).
size_t spareBytes();
// Keeps mapping[0, bytes) as spare pages; bytes a multiple of the page
// size.
void addSpare(char* mapping, size_t bytes) noexcept;
// Moves spare pages over dest[0, bytes) (a mapping of this process, at
// least bytes long, whose pages nothing has touched yet), as many as there
// are; returns how many bytes from dest on they cover. The pages keep
// their contents; the rest of dest[0, bytes) is fresh memory. Throws
// std::bad_alloc when dest could not be kept mapped.
size_t fillFromSpare(char* dest, size_t bytes);
// The page size.
size_t systemPageSize();

// Gives the pages of p[0, bytes) back, the workers of `pool` a share each
// at the same time; the range stays mapped, as fresh memory. Like
// returnHeldMappings() and BigArray::release(pool), not for a job running
// on `pool`.
void discardPages(WorkerPool* pool, char* p, size_t bytes);

// Like std::vector for trivially copyable T, but a large array's storage is
// an anonymous mapping, on huge pages while they are the cheaper ones
// (hugePagesChosen), that grows with mremap, which moves page tables
// instead of copying bytes. Running out of address space or memory throws
// std::bad_alloc.
template <typename T>
class BigArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  BigArray() = default;
  ~BigArray() { release(); }
  BigArray(const BigArray&) = delete;
  BigArray& operator=(const BigArray&) = delete;
  BigArray(BigArray&& other) noexcept { swap(other); }
  BigArray& operator=(BigArray&& other) noexcept {
    if (this != &other) {
      release();
      swap(other);
    }
    return *this;
  }

  void swap(BigArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(bytes_, other.bytes_);
    std::swap(mapped_, other.mapped_);
    std::swap(pieced_, other.pieced_);
    std::swap(checkAt_, other.checkAt_);
    std::swap(limit_, other.limit_);
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The elements the array holds before it grows.
  size_t capacity() const { return bytes_ / sizeof(T); }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& back() { return data_[size_ - 1]; }

  void push_back(const T& value) {
    const size_t need = (size_ + 1) * sizeof(T);
    if (need > limit_) makeRoom(need, need);
    data_[size_++] = value;
  }

  void append(const T* values, size_t n) {
    if (n == 0) return;
    const size_t need = (size_ + n) * sizeof(T);
    if (need > limit_) makeRoom(need, need);
    std::memcpy(data_ + size_, values, n * sizeof(T));
    size_ += n;
  }

  // Room for n more elements at the end; commit(n) then makes them part of
  // the array. The caller may write fewer: the page choice is checked no
  // further than a huge page beyond the elements it holds.
  T* extend(size_t n) {
    const size_t need = (size_ + n) * sizeof(T);
    if (need > limit_) {
      makeRoom(need, std::min(need, size_ * sizeof(T) + kHugePageBytes));
    }
    return data_ + size_;
  }
  void commit(size_t n) { size_ += n; }

  // Makes room for at least n elements without changing the size.
  void reserve(size_t n) {
    if (n * sizeof(T) > bytes_) makeRoom(n * sizeof(T), 0);
  }

  // Sets the size to n; new elements are unspecified until written.
  void resize(size_t n) {
    const size_t need = n * sizeof(T);
    if (need > limit_) makeRoom(need, need);
    size_ = n;
  }

  void clear() { size_ = 0; }

  // resize(n) of an array that holds nothing yet, its memory taken from
  // the spare pages as far as they reach (see addSpare). Its elements are
  // unspecified until written, as after resize(). Such an array is not
  // grown in place: its mapping is made of several, so a growth copies it.
  void resizeFromSpare(size_t n) {
    const size_t need = n * sizeof(T);
    if (!WP2D_GROW_BY_MREMAP || bytes_ != 0 || need < kMappedFrom) {
      resize(n);
      return;
    }
    const size_t bytes = doubledUpTo(kFirstBytes, need);
    void* const p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    char* const at = static_cast<char*>(p);
    size_t covered = 0;
    try {
      covered = fillFromSpare(at, wholePages(need));
    } catch (...) {
      munmap(p, bytes);
      throw;
    }
    if (bytes >= kHugeFrom && covered < bytes) {
      adviseFreshPages(at + covered, bytes - covered, 0);
    }
    data_ = static_cast<T*>(p);
    bytes_ = bytes;
    size_ = n;
    mapped_ = true;
    pieced_ = covered > 0;
    checkAt_ = bytes >= kHugeFrom && covered < bytes
                   ? firstCheck(covered)
                   : ~size_t{0};
    limit_ = std::min(bytes_, checkAt_);
  }

  // Empties the array, its pages kept as spare ones for resizeFromSpare()
  // (those it holds elements in; an array on the heap is released).
  void giveToSpare() {
    if (!WP2D_GROW_BY_MREMAP || !mapped_) {
      release();
      return;
    }
    const size_t used = std::min(bytes_, wholePages(size_ * sizeof(T)));
    char* const at = reinterpret_cast<char*>(data_);
    if (used < bytes_) releaseMapping(at + used, bytes_ - used);
    if (used > 0) addSpare(at, used);
    data_ = nullptr;
    size_ = 0;
    bytes_ = 0;
    mapped_ = false;
    pieced_ = false;
    checkAt_ = ~size_t{0};
    limit_ = 0;
  }

  // Empties the array and gives its memory back, the workers of `pool` a
  // share of the pages each (an array of hundreds of megabytes given back
  // by one thread holds the others up for tens of milliseconds).
  void release(WorkerPool* pool) {
    if (mapped_) discardPages(pool, reinterpret_cast<char*>(data_), bytes_);
    release();
  }

 private:
  // Small arrays live on the heap; from kMappedFrom bytes on an array gets
  // its own mapping, which grows without copying, and from kHugeFrom on,
  // while huge pages are chosen, a mapping of whole 2 MiB huge pages: an
  // array that reaches kHugeFrom is moved once into a fresh mapping of
  // whole huge pages (the kernel aligns an anonymous mapping of 2 MiB or
  // more), since pages already touched in small ones stay small. Below that
  // the huge page an array has begun to fill, zeroed and counted whole,
  // costs more than it saves: with a worker on each of 15 CPUs, each with
  // several arrays, huge pages from 512 KiB on took 160 MB for an input of
  // 100 MB that small pages held in 78 MB.
  static constexpr size_t kFirstBytes = size_t{4} << 10;
  static constexpr size_t kMappedFrom = size_t{128} << 10;
  // A power of two, as every mapped size is: a mapping of kHugeFrom bytes
  // or more is made of whole huge pages.
  static constexpr size_t kHugeFrom = size_t{8} << 20;
  static_assert(kHugeFrom % kHugePageBytes == 0);

  // `bytes` rounded up to whole pages.
  static size_t wholePages(size_t bytes) {
    const size_t page = systemPageSize();
    return (bytes + page - 1) / page * page;
  }

  // Room for `need` bytes of elements, of which the caller is about to
  // write those up to `writes` bytes. Out of line: the callers' own code,
  // inline in loops over rows, stays one comparison (with limit_).
  [[gnu::noinline]] void makeRoom(size_t need, size_t writes) {
    if (need > bytes_) grow(need);
    while (writes > checkAt_) {
      checkAt_ = checkFreshPages(reinterpret_cast<char*>(data_), bytes_,
                                 checkAt_);
    }
    limit_ = std::min(bytes_, checkAt_);
  }

  // The first fill-time check of a mapping whose part from freshFrom on was
  // fresh when it was advised (its first huge page measured then), or none
  // when it is on small pages.
  static size_t firstCheck(size_t freshFrom) {
    if (!hugePagesChosen()) return ~size_t{0};
    const size_t huge =
        (freshFrom + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    return huge + kFreshCheckBytes;
  }

  // `bytes` doubled until it holds `need`.
  static size_t doubledUpTo(size_t bytes, size_t need) {
    while (bytes < need) {
      if (bytes > (~size_t{0} >> 2)) throw std::bad_alloc();
      bytes *= 2;
    }
    return bytes;
  }

  void grow(size_t need) {
    const size_t bytes = doubledUpTo(bytes_ == 0 ? kFirstBytes : bytes_, need);
    const bool large = bytes >= kHugeFrom;
    const bool huge = large && hugePagesChosen();
    void* p;
    if (bytes < kMappedFrom) {
      p = std::realloc(data_, bytes);
      if (p == nullptr) throw std::bad_alloc();
    } else if (WP2D_GROW_BY_MREMAP && mapped_ && !pieced_ &&
               (!huge || bytes_ >= kHugeFrom)) {
      p = mremap(data_, bytes_, bytes, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) throw std::bad_alloc();
      if (large) {
        adviseFreshPages(static_cast<char*>(p), bytes, bytes_);
        checkAt_ = std::min(checkAt_, firstCheck(bytes_));
      }
    } else {
      p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      if (large) adviseFreshPages(static_cast<char*>(p), bytes, 0);
      checkAt_ = large ? firstCheck(size_ * sizeof(T)) : ~size_t{0};
      if (data_ != nullptr) std::memcpy(p, data_, size_ * sizeof(T));
      if (mapped_) {
        munmap(data_, bytes_);
      } else {
        std::free(data_);
      }
      mapped_ = true;
      pieced_ = false;
    }
    data_ = static_cast<T*>(p);
    bytes_ = bytes;
  }

  void release() {
    if (mapped_) {
      releaseMapping(data_, bytes_);
    } else {
      std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
    bytes_ = 0;
    mapped_ = false;
    pieced_ = false;
    checkAt_ = ~size_t{0};
    limit_ = 0;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t bytes_ = 0;
  bool mapped_ = false;
  bool pieced_ = false;  // made of spare pages: not grown with mremap
  // Where the next fill-time check of the page choice is (bytes from
  // data_; see kFreshCheckBytes), ~0 for none.
  size_t checkAt_ = ~size_t{0};
  // Below it, room is made without a call: min(bytes_, checkAt_).
  size_t limit_ = 0;
};

}  // namespace wp2d

#endif  // WP2D_BIG_ARRAY_H_
