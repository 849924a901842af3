#include "writer.h"

#include <cstring>
#include <memory>

#include "libc_rand.h"
#include "sampler.h"

namespace wp2d {
namespace {

// Gathers output in one large buffer and hands it to the sink when full.
class Buffer {
 public:
  explicit Buffer(const ByteSink& sink)
      : sink_(sink), data_(new char[kSize]), used_(0) {}

  bool append(const char* p, size_t n, std::string* err) {
    if (n <= kSize - used_) {
      std::memcpy(data_.get() + used_, p, n);
      used_ += n;
      return true;
    }
    if (!flush(err)) return false;
    if (n >= kSize) return sink_(p, n, err);
    std::memcpy(data_.get(), p, n);
    used_ = n;
    return true;
  }

  bool put(char c, std::string* err) { return append(&c, 1, err); }

  // Room for n bytes at once, flushing first if needed; null when n does not
  // fit the buffer at all (the caller then appends piece by piece).
  char* reserve(size_t n, std::string* err, bool* failed) {
    if (n > kSize) return nullptr;
    if (n > kSize - used_ && !flush(err)) {
      *failed = true;
      return nullptr;
    }
    return data_.get() + used_;
  }
  void commit(size_t n) { used_ += n; }

  bool flush(std::string* err) {
    if (used_ == 0) return true;
    const size_t n = used_;
    used_ = 0;
    return sink_(data_.get(), n, err);
  }

 private:
  static constexpr size_t kSize = size_t{1} << 20;
  const ByteSink& sink_;
  std::unique_ptr<char[]> data_;
  size_t used_;
};

}  // namespace

bool writeOutput(const RunState& state, int32_t count, const ByteSink& sink,
                 std::string* err) {
  Buffer out(sink);
  if (!out.append(state.dim1_header.data(), state.dim1_header.size(), err) ||
      !out.put(state.fieldDelimiter, err) ||
      !out.append(state.dim2_header.data(), state.dim2_header.size(), err) ||
      !out.put('\n', err)) {
    return false;
  }
  if (count > 0) {
    const std::string_view text = state.input.text();
    const char* const base = text.data();
    const char* const end = base + text.size();
    const char delim = state.fieldDelimiter;
    LibcRandom rng;
    for (const databydim1& g : state.aggregatedData) {
      const char* const dim1 = base + g.dim1;
      const size_t dim1Size = g.dim1Size;
      const idata* const entries = state.inputdata.data() + g.first;
      for (int32_t i = 0; i < count; ++i) {
        const size_t k = upperBound(entries, g.count, threshold(rng.next()));
        const char* const dim2 = base + entries[k].dim2;
        const void* stop =
            std::memchr(dim2, delim, static_cast<size_t>(end - dim2));
        const size_t dim2Size =
            static_cast<size_t>(static_cast<const char*>(stop) - dim2);
        const size_t lineSize = dim1Size + dim2Size + 2;
        bool failed = false;
        if (char* w = out.reserve(lineSize, err, &failed)) {
          std::memcpy(w, dim1, dim1Size);
          w[dim1Size] = '\t';
          std::memcpy(w + dim1Size + 1, dim2, dim2Size);
          w[lineSize - 1] = '\n';
          out.commit(lineSize);
        } else if (failed || !out.append(dim1, dim1Size, err) ||
                   !out.put('\t', err) || !out.append(dim2, dim2Size, err) ||
                   !out.put('\n', err)) {
          return false;
        }
      }
    }
  }
  return out.flush(err);
}

}  // namespace wp2d
