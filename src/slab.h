// Memory for many small arrays that grow: blocks carved from large regions
// on huge pages.
#ifndef WP2D_SLAB_H_
#define WP2D_SLAB_H_

#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace wp2d {

// Hands out blocks whose sizes are powers of two, carved from regions that
// grow from kFirstRegion to kRegion bytes and ask for transparent huge pages
// from 2 MiB on, and takes them back for reuse. An array of its own mapping would get huge pages only from 2 MiB
// on; below that, every 4 KiB page costs a fault of its own, which is what
// hundreds of small growing arrays would pay. Blocks given back are reused
// by later blocks of the same size, so arrays that grow together waste
// little. Everything is released with the slab. Thread-safe.
class Slab {
 public:
  static constexpr size_t kFirstRegion = size_t{64} << 10;
  static constexpr size_t kRegion = size_t{32} << 20;
  static constexpr size_t kSmallest = size_t{1} << 12;

  Slab() = default;
  ~Slab();
  Slab(const Slab&) = delete;
  Slab& operator=(const Slab&) = delete;

  // A block of at least `bytes`, 64-byte aligned; *size is its size. Throws
  // std::bad_alloc when memory runs out.
  void* take(size_t bytes, size_t* size);
  // Gives back a block that take() returned with `size`.
  void give(void* block, size_t size);

 private:
  static unsigned sizeClass(size_t size);

  std::mutex mutex_;
  std::vector<std::pair<void*, size_t>> mappings_;
  char* next_ = nullptr;
  char* end_ = nullptr;
  size_t region_ = kFirstRegion;  // the size of the next region
  std::vector<void*> free_[64];
};

// A growable array of trivially copyable T in blocks of a Slab.
template <typename T>
class SlabArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SlabArray() = default;
  explicit SlabArray(Slab* slab) : slab_(slab) {}
  // The slab an array made without one takes its blocks from.
  // REQUIRES: nothing taken yet.
  void useSlab(Slab* slab) { slab_ = slab; }
  ~SlabArray() { release(); }
  SlabArray(const SlabArray&) = delete;
  SlabArray& operator=(const SlabArray&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

  void push_back(const T& value) {
    if (size_ == capacity_) grow(size_ + 1);
    data_[size_++] = value;
  }
  // Room for n more elements; commit(n) makes them part of the array.
  T* extend(size_t n) {
    if (size_ + n > capacity_) grow(size_ + n);
    return data_ + size_;
  }
  void commit(size_t n) { size_ += n; }
  // Sets the size to n; new elements are unspecified until written.
  void resize(size_t n) {
    if (n > capacity_) grow(n);
    size_ = n;
  }
  // Gives the memory back to the slab.
  void release() {
    if (data_ != nullptr) slab_->give(data_, capacity_ * sizeof(T));
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

 private:
  void grow(size_t need) {
    size_t bytes = capacity_ * sizeof(T) * 2;
    if (bytes < need * sizeof(T)) bytes = need * sizeof(T);
    size_t got = 0;
    T* const fresh = static_cast<T*>(slab_->take(bytes, &got));
    if (size_ > 0) std::memcpy(static_cast<void*>(fresh), data_, size_ * sizeof(T));
    if (data_ != nullptr) slab_->give(data_, capacity_ * sizeof(T));
    data_ = fresh;
    capacity_ = got / sizeof(T);
  }

  Slab* slab_ = nullptr;
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace wp2d

#endif  // WP2D_SLAB_H_
