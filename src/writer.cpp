#include "writer.h"

#include <cstring>
#include <memory>

#include "aggregate.h"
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

void appendPair(std::string_view dim1, std::string_view dim2,
                BigArray<char>* out) {
  const size_t size = dim1.size() + dim2.size() + 2;
  char* w = out->extend(size);
  std::memcpy(w, dim1.data(), dim1.size());
  w[dim1.size()] = '\t';
  std::memcpy(w + dim1.size() + 1, dim2.data(), dim2.size());
  w[size - 1] = '\n';
  out->commit(size);
}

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
  if (state.resultsKept) {
    for (const RunState::Chunk& c : state.resultChunks) {
      if (!out.append(state.results.data() + c.at, c.size, err)) return false;
    }
    return out.flush(err);
  }

  // The pairs were too many to keep: draw them again, group by group.
  const std::string_view text = state.input.text();
  const char delim = state.fieldDelimiter;
  LibcRandom rng;
  RowArray rows, scratch;
  DrawScratch drawScratch;
  for (const databydim1& g : state.aggregatedData) {
    const std::string_view dim1 = state.dim1Of(g);
    Distribution d;
    builtDistribution(state, g, &rows, &scratch, &d);
    bool ok = true;
    drawGroup(d.entries, d.n, d.maxKey, count, &rng, &drawScratch,
              text.data(),
              [&](const idata& e) {
                const std::string_view dim2 = dim2Text(text, delim, e.dim2);
                ok = ok && out.append(dim1.data(), dim1.size(), err) &&
                     out.put('\t', err) &&
                     out.append(dim2.data(), dim2.size(), err) &&
                     out.put('\n', err);
              });
    if (!ok) return false;
  }
  return out.flush(err);
}

}  // namespace wp2d
