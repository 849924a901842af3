#include "writer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "aggregate.h"
#include "copy_bytes.h"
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

  // Appends "dim1\tdim2\n".
  bool pair(std::string_view dim1, std::string_view dim2, std::string* err) {
    const size_t size = dim1.size() + dim2.size() + 2;
    if (size > kSize - used_) {
      return append(dim1.data(), dim1.size(), err) && put('\t', err) &&
             append(dim2.data(), dim2.size(), err) && put('\n', err);
    }
    char* const w = data_.get() + used_;
    copyBytes(w, dim1.data(), dim1.size());
    w[dim1.size()] = '\t';
    copyBytes(w + dim1.size() + 1, dim2.data(), dim2.size());
    w[size - 1] = '\n';
    used_ += size;
    return true;
  }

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
  if (count <= 0) return out.flush(err);
  const std::string_view text = state.dim2Texts();
  const char delim = state.fieldDelimiter;
  if (state.resultsKept) {
    // The drawn lines lie anywhere in the text: each is fetched a few pairs
    // before it is written.
    constexpr size_t kAhead = 16;
    const uint64_t* const drawn = state.results.data();
    const size_t total = state.results.size();
    const auto perGroup = static_cast<size_t>(count);
    for (size_t i = 0; i < std::min(kAhead, total); ++i) {
      __builtin_prefetch(text.data() + drawn[i]);
    }
    size_t i = 0;
    for (const databydim1& g : state.aggregatedData) {
      const std::string_view dim1 = state.dim1Of(g);
      for (const size_t end = i + perGroup; i < end; ++i) {
        if (i + kAhead < total) {
          __builtin_prefetch(text.data() + drawn[i + kAhead]);
        }
        if (!out.pair(dim1, dim2Text(text, delim, drawn[i]), err)) {
          return false;
        }
      }
    }
    return out.flush(err);
  }

  // The pairs were too many to keep: draw them again, group by group.
  LibcRandom rng;
  RowArray rows, scratch;
  DrawScratch drawScratch;
  for (const databydim1& g : state.aggregatedData) {
    const std::string_view dim1 = state.dim1Of(g);
    Distribution d;
    builtDistribution(state, g, &rows, &scratch, &d);
    bool ok = true;
    drawGroup(d.entries, d.n, d.maxKey, count, &rng, &drawScratch, text.data(),
              [&](const idata& e) {
                ok = ok && out.pair(dim1, dim2Text(text, delim, e.dim2), err);
              });
    if (!ok) return false;
  }
  return out.flush(err);
}

}  // namespace wp2d
