// Micro-benchmarks of the stages of a run (Google Benchmark).
//
//   cmake --preset bench && cmake --build --preset bench
//   ./build-bench/bench/micro_bench                      # everything
//   ./build-bench/bench/micro_bench --benchmark_filter=Aggregate
//
// Benchmarks: probability conversion (parseProbability over a realistic mix
// of fields), scanning and aggregation of a 200k-row text (scanInput,
// orderGroups, buildGroupDistribution), the draws (drawGroup,
// checkGroupDraws and upperBound on one large distribution), the writer
// (writeOutput into a sink that only counts bytes), and load + aggregate
// through the pipeline entry points.
//
// The inputs are made in memory by a small deterministic generator (the same
// idea as bench/gen_data.py: seeded weights normalised per group, the
// largest raised until the tool's sorted Kahan total reaches 1); the
// pipeline benchmarks read the same text from a temporary file in /tmp.
// Calls into src/ go through the few helpers in the "stage adapters"
// section below: when a stage's signature changes, adapt that section.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "aggregate.h"
#include "libc_rand.h"
#include "pipeline.h"
#include "reader.h"
#include "run_state.h"
#include "sampler.h"
#include "text.h"
#include "writer.h"

namespace {

// ---------------------------------------------------------------------------
// Input generation (deterministic: std::mt19937_64 is fully specified).

double unit(std::mt19937_64& rng) {
  return static_cast<double>(rng() >> 11) * 0x1p-53;
}

void appendDouble(std::string* out, double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest repr
  out->append(buf, r.ptr);
}

// k probabilities whose Kahan total over the ascending order is >= 1.
std::vector<double> makeProbs(std::mt19937_64& rng, size_t k) {
  std::vector<double> ps(k);
  if (k == 1) {
    ps[0] = 1.0;
    return ps;
  }
  double total = 0.0;
  for (double& p : ps) {
    const double u = unit(rng);
    p = u * u + 1e-6;
    total += p;
  }
  for (double& p : ps) p /= total;
  const size_t imax =
      static_cast<size_t>(std::max_element(ps.begin(), ps.end()) - ps.begin());
  std::vector<double> sorted = ps;
  std::sort(sorted.begin(), sorted.end());
  sorted.pop_back();  // one copy of the maximum
  double s = 0.0;
  double c = 0.0;
  for (const double p : sorted) {
    const double y = p - c;
    const double t = s + y;
    c = (t - s) - y;
    s = t;
  }
  double& last = ps[imax];
  while (s + (last - c) < 1.0) last = std::nextafter(last, 2.0);
  return ps;
}

// A tab-separated text with a header line: `rows` rows in groups of
// `groupSize`, groups in a random order, rows of a group together or
// (shuffled) scattered over the text.
std::string makeText(size_t rows, size_t groupSize, bool shuffled,
                     uint64_t seed = 42) {
  std::mt19937_64 rng(seed);
  const size_t groups = (rows + groupSize - 1) / groupSize;
  std::vector<size_t> order(groups);
  for (size_t g = 0; g < groups; ++g) order[g] = g;
  for (size_t i = groups; i > 1; --i) std::swap(order[i - 1], order[rng() % i]);

  std::vector<std::string> lines;
  std::string text = "region\tproduct\tprobability\n";
  char name[64];
  for (const size_t g : order) {
    const size_t first = g * groupSize;
    const size_t k = std::min(groupSize, rows - first);
    const std::vector<double> ps = makeProbs(rng, k);
    for (size_t j = 0; j < k; ++j) {
      std::string line;
      const int n = std::snprintf(name, sizeof name, "region_%05zu\tproduct_%07zu\t",
                                  g, first + j);
      line.append(name, static_cast<size_t>(n));
      appendDouble(&line, ps[j]);
      line += '\n';
      if (shuffled) {
        lines.push_back(std::move(line));
      } else {
        text += line;
      }
    }
  }
  if (shuffled) {
    for (size_t i = lines.size(); i > 1; --i) {
      std::swap(lines[i - 1], lines[rng() % i]);
    }
    for (const std::string& l : lines) text += l;
  }
  return text;
}

// A realistic mix of probability fields: mostly shortest-repr doubles of
// small probabilities, some short literals, exponent forms, padded fields.
std::vector<std::string> makeProbabilityFields(size_t n) {
  std::mt19937_64 rng(7);
  static const char* const kShort[] = {"0.25", "0.5", "1", ".5", "0.1", "0"};
  static const char* const kExp[] = {"1e-3", "5.5E-07", "2.5e-4", "1E0"};
  std::vector<std::string> fields;
  fields.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t kind = rng() % 10;
    std::string f;
    if (kind < 7) {
      // 1e-7 .. 0.05, log-uniform: what normalised groups produce.
      appendDouble(&f, std::exp(std::log(1e-7) + unit(rng) * (std::log(0.05) -
                                                              std::log(1e-7))));
    } else if (kind == 7) {
      f = kShort[rng() % 6];
    } else if (kind == 8) {
      f = kExp[rng() % 4];
    } else {
      appendDouble(&f, unit(rng));
      f = (rng() % 2 != 0) ? "  " + f : f + "\r";
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

// ---------------------------------------------------------------------------
// Stage adapters: the only code that calls into src/ (besides the small,
// stable helpers parseProbability, upperBound, threshold and LibcRandom in
// the benchmarks themselves). Adapt them when the stages
// change; the pipeline.h entry points (loadData, aggregate) are used where
// possible because they change least.

bool scanOnly(std::string_view text, wp2d::ScanResult* scan) {
  std::string err;
  return wp2d::scanInput(text, wp2d::ReadOptions{}, "bench.tsv", scan, &err);
}

// The aggregation work of a run on an in-memory text, without draws: scan
// and check every line, order the groups, then build each group's
// cumulative distribution (read its rows, sort them by probability, Kahan
// running sums). Returns the sum of the groups' totals (so nothing is
// optimised away), or -1 on failure.
double aggregateAll(std::string_view text) {
  wp2d::ScanResult scan;
  if (!scanOnly(text, &scan)) return -1.0;
  wp2d::orderGroups(text, &scan.groups);
  wp2d::RowArray rows;
  wp2d::RowArray scratch;
  double total = 0.0;
  for (const wp2d::databydim1& g : scan.groups) {
    double maxKey = 0.0;
    if (!wp2d::buildGroupDistribution(g, scan.runs, scan.notes,
                                      &rows, &scratch, &maxKey)) {
      return -1.0;
    }
    total += maxKey;
  }
  return total;
}

// Files written for the pipeline entry points; removed at exit.
std::vector<std::string>& tempFiles() {
  static std::vector<std::string> files;
  return files;
}

std::string writeTempFile(const std::string& text) {
  char name[] = "/tmp/wp2d-micro-bench-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
  tempFiles().push_back(name);
  return name;
}

// loadData + aggregate, as a run makes them (progress lines swallowed).
// Returns false when a stage fails.
bool loadAndAggregate(const std::string& path, int32_t count,
                      wp2d::RunState* state) {
  std::ostringstream swallow;
  std::streambuf* const old = std::cout.rdbuf(swallow.rdbuf());
  std::string err;
  wp2d::DrawCheck check;
  const bool ok = wp2d::loadData(path, state, &err) &&
                  wp2d::aggregate(state, count, &check, &err) &&
                  check.budgetError.empty() && !check.failed;
  std::cout.rdbuf(old);
  return ok;
}

// A RunState ready for writeOutput with `count` draws per group. With
// keepResults false the drawn pairs are dropped, so the writer draws again
// while it writes (what a run does when they are too many to keep).
std::unique_ptr<wp2d::RunState> loadedState(const std::string& path,
                                            int32_t count, bool keepResults) {
  auto state = std::make_unique<wp2d::RunState>();
  if (!loadAndAggregate(path, count, state.get())) {
    std::fprintf(stderr, "micro_bench: generated input rejected\n");
    std::abort();
  }
  if (!keepResults) {
    state->results = decltype(state->results)();
    state->resultsKept = false;
  }
  return state;
}

// `count` draws from one distribution whose last key is 1, as a run makes
// them (fresh generator), storing the drawn entries' dim2 references.
bool drawInto(const std::vector<wp2d::idata>& keys, int32_t count,
              std::vector<uint64_t>* out) {
  static const char kText[64] = {};  // dim2 texts are only prefetched
  wp2d::LibcRandom rng;
  wp2d::DrawScratch scratch;
  size_t i = 0;
  return wp2d::drawGroup(keys.data(), keys.size(), 1.0, count, &rng, &scratch,
                         kText,
                         [&](const wp2d::idata& e) { (*out)[i++] = e.dim2; });
}

// The same draws, only checked.
bool checkOnly(int32_t count) {
  wp2d::LibcRandom rng;
  return wp2d::checkGroupDraws(1.0, count, &rng);
}

const std::string& cachedText(size_t rows, size_t groupSize, bool shuffled) {
  static std::string texts[8];
  static size_t keys[8][3];
  static int used = 0;
  for (int i = 0; i < used; ++i) {
    if (keys[i][0] == rows && keys[i][1] == groupSize &&
        keys[i][2] == static_cast<size_t>(shuffled)) {
      return texts[i];
    }
  }
  if (used == 8) std::abort();
  keys[used][0] = rows;
  keys[used][1] = groupSize;
  keys[used][2] = static_cast<size_t>(shuffled);
  texts[used] = makeText(rows, groupSize, shuffled);
  return texts[used++];
}

const std::string& cachedPath(size_t rows, size_t groupSize, bool shuffled) {
  static std::string paths[8];
  static const std::string* texts[8];
  static int used = 0;
  const std::string* text = &cachedText(rows, groupSize, shuffled);
  for (int i = 0; i < used; ++i) {
    if (texts[i] == text) return paths[i];
  }
  if (used == 8) std::abort();
  texts[used] = text;
  paths[used] = writeTempFile(*text);
  return paths[used++];
}

// One distribution of n ascending keys, the last exactly 1 (dim2 references
// are 0: the draw benchmarks never read the texts).
std::vector<wp2d::idata> makeKeys(size_t n) {
  std::vector<wp2d::idata> keys(n);
  for (size_t i = 0; i < n; ++i) {
    keys[i] = wp2d::idata{static_cast<double>(i + 1) / static_cast<double>(n),
                          0};
  }
  keys[n - 1].prob = 1.0;
  return keys;
}

// ---------------------------------------------------------------------------
// Benchmarks.

void BM_ParseProbability(benchmark::State& st) {
  const std::vector<std::string> fields = makeProbabilityFields(1 << 14);
  size_t bytes = 0;
  for (const std::string& f : fields) bytes += f.size();
  for (auto _ : st) {
    double sum = 0.0;
    for (const std::string& f : fields) {
      if (const auto v = wp2d::parseProbability(f)) sum += *v;
    }
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * fields.size()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_ParseProbability);

// Args: rows, rows per group, shuffled (0/1).
void BM_ScanInput(benchmark::State& st) {
  const std::string& text = cachedText(static_cast<size_t>(st.range(0)),
                                       static_cast<size_t>(st.range(1)),
                                       st.range(2) != 0);
  for (auto _ : st) {
    wp2d::ScanResult scan;
    if (!scanOnly(text, &scan)) st.SkipWithError("input rejected");
    benchmark::DoNotOptimize(scan.groups.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_ScanInput)
    ->ArgNames({"rows", "group", "shuffled"})
    ->Args({200000, 100, 0})
    ->Args({200000, 100, 1})
    ->Unit(benchmark::kMillisecond);

// Scan + order + every group's distribution.
void BM_Aggregate(benchmark::State& st) {
  const std::string& text = cachedText(static_cast<size_t>(st.range(0)),
                                       static_cast<size_t>(st.range(1)),
                                       st.range(2) != 0);
  for (auto _ : st) {
    const double total = aggregateAll(text);
    if (total < 0) st.SkipWithError("input rejected");
    benchmark::DoNotOptimize(total);
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_Aggregate)
    ->ArgNames({"rows", "group", "shuffled"})
    ->Args({200000, 100, 0})
    ->Args({200000, 100, 1})
    ->Args({200000, 200000, 0})
    ->Unit(benchmark::kMillisecond);

// Draws from one large distribution. Args: entries, draws, keep (0: only
// check the draws, 1: also collect the drawn offsets).
void BM_DrawGroup(benchmark::State& st) {
  const auto n = static_cast<size_t>(st.range(0));
  const auto count = static_cast<int32_t>(st.range(1));
  const std::vector<wp2d::idata> keys = makeKeys(n);
  std::vector<uint64_t> out(static_cast<size_t>(count));
  for (auto _ : st) {
    const bool ok = st.range(2) != 0 ? drawInto(keys, count, &out)
                                     : checkOnly(count);
    if (!ok) st.SkipWithError("a draw failed");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(1));
}
BENCHMARK(BM_DrawGroup)
    ->ArgNames({"entries", "draws", "keep"})
    ->Args({100, 10, 1})
    ->Args({2000000, 2000000, 0})
    ->Args({2000000, 2000000, 1})
    ->Unit(benchmark::kMicrosecond);

// One distribution of `n` ascending keys; thresholds as the draws make them.
void BM_UpperBound(benchmark::State& st) {
  const auto n = static_cast<size_t>(st.range(0));
  const std::vector<wp2d::idata> keys = makeKeys(n);
  wp2d::LibcRandom rng;
  constexpr int kDraws = 4096;
  for (auto _ : st) {
    size_t acc = 0;
    for (int i = 0; i < kDraws; ++i) {
      acc += wp2d::upperBound(keys.data(), n, wp2d::threshold(rng.next()));
    }
    benchmark::DoNotOptimize(acc);
  }
  st.SetItemsProcessed(st.iterations() * kDraws);
}
BENCHMARK(BM_UpperBound)->Arg(100)->Arg(10000)->Arg(2000000);

// Args: rows, rows per group, draws per group, draws kept (0/1). The sink
// only counts bytes.
void BM_WriteOutput(benchmark::State& st) {
  const auto count = static_cast<int32_t>(st.range(2));
  const auto state = loadedState(cachedPath(static_cast<size_t>(st.range(0)),
                                            static_cast<size_t>(st.range(1)),
                                            false),
                                 count, st.range(3) != 0);
  size_t written = 0;
  const wp2d::ByteSink sink = [&written](const char*, size_t n, std::string*) {
    written += n;
    return true;
  };
  for (auto _ : st) {
    written = 0;
    std::string err;
    if (!wp2d::writeOutput(*state, count, sink, &err)) st.SkipWithError("sink");
  }
  st.SetItemsProcessed(st.iterations() *
                       static_cast<int64_t>(state->aggregatedData.size()) *
                       st.range(2));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(written));
}
BENCHMARK(BM_WriteOutput)
    ->ArgNames({"rows", "group", "draws", "kept"})
    ->Args({200000, 100, 10, 1})
    ->Args({200000, 100, 10, 0})
    ->Args({1000000, 1000000, 1000000, 0})
    ->Unit(benchmark::kMillisecond);

// The whole load + aggregate (+ draws) of a run through the pipeline entry
// points, input file in the page cache. Args: rows, rows per group,
// shuffled, draws per group.
void BM_LoadAndAggregate(benchmark::State& st) {
  const std::string& path = cachedPath(static_cast<size_t>(st.range(0)),
                                       static_cast<size_t>(st.range(1)),
                                       st.range(2) != 0);
  const auto count = static_cast<int32_t>(st.range(3));
  for (auto _ : st) {
    wp2d::RunState state;
    if (!loadAndAggregate(path, count, &state)) st.SkipWithError("rejected");
    benchmark::DoNotOptimize(state.aggregatedData.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_LoadAndAggregate)
    ->ArgNames({"rows", "group", "shuffled", "draws"})
    ->Args({200000, 100, 0, 10})
    ->Args({200000, 100, 1, 10})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
#if !defined(__OPTIMIZE__) || !defined(NDEBUG)
  std::fprintf(stderr,
               "WARNING: micro_bench was built without optimisation (or with "
               "assertions on); its numbers say little. Use "
               "`cmake --preset bench && cmake --build --preset bench`.\n");
  benchmark::AddCustomContext("wp2d_build", "UNOPTIMISED");
#else
  benchmark::AddCustomContext("wp2d_build", "optimised, NDEBUG");
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const std::string& f : tempFiles()) std::remove(f.c_str());
  return 0;
}
