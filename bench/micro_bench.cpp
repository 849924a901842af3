// Micro-benchmarks of the stages of a run (Google Benchmark).
//
//   cmake --preset bench && cmake --build --preset bench
//   ./build-bench/bench/micro_bench                      # everything
//   ./build-bench/bench/micro_bench --benchmark_filter=Aggregate
//
// Benchmarks: probability conversion (parseProbability over a realistic mix
// of fields), loading and aggregation of a 200k-row text (loadRows,
// orderGroups, then every group gathered, sorted and summed: GroupRows,
// sortRows, buildCumulative), the draws (drawGroup, checkGroupDraws and
// upperBound on one large distribution), drawing and formatting the output
// (drawGroup into OutputText, through OrderedOutput into a sink that only
// counts bytes), and whole runs through the pipeline's entry point.
// Loading benchmarks take a thread count; the machines have two cores.
//
// The inputs are made in memory by a small deterministic generator (the same
// idea as bench/gen_data.py: seeded weights normalised per group, the
// largest raised until the tool's sorted Kahan total reaches 1); the
// whole-run benchmarks read the same text from a temporary file in /tmp.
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
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "distribution.h"
#include "draws.h"
#include "front_end.h"
#include "group_rows.h"
#include "libc_rand.h"
#include "loader.h"
#include "parallel.h"
#include "pipeline.h"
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
      const int n = std::snprintf(
          name, sizeof name, "region_%05zu\tproduct_%07zu\t", g, first + j);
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
      appendDouble(&f, std::exp(std::log(1e-7) +
                                unit(rng) * (std::log(0.05) - std::log(1e-7))));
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
// the benchmarks themselves). Adapt them when the stages change; run() of
// pipeline.h is used for whole runs because it changes least.

// A pool of each size, kept for the whole program.
wp2d::WorkerPool* pool(unsigned threads) {
  static std::unique_ptr<wp2d::WorkerPool> pools[8];
  if (threads == 0 || threads > 8) std::abort();
  std::unique_ptr<wp2d::WorkerPool>& p = pools[threads - 1];
  if (!p) p = std::make_unique<wp2d::WorkerPool>(threads);
  return p.get();
}

// loadRows over the text in memory, in the chunk size a run would choose
// for a file of its size; a tab-separated text with a header line.
bool loadOnly(std::string_view text, unsigned threads, wp2d::LoadedInput* in) {
  size_t at = 0;
  const wp2d::InputReader reader{
      [text, at](char* buf, size_t size, size_t* got, std::string*) mutable {
        *got = std::min(size, text.size() - at);
        std::memcpy(buf, text.data() + at, *got);
        at += *got;
        return true;
      },
      wp2d::chunkSizeFor(text.size(), threads)};
  std::string err;
  return wp2d::loadRows(reader, wp2d::ReadOptions{}, "bench.tsv", pool(threads),
                        in, &err);
}

// The aggregation work of a run on an in-memory text, without draws: load
// and check every line, put the groups in key order, then build each
// group's cumulative distribution (gather its rows range by range, sort
// them by probability, Kahan running sums) on every worker. Returns the
// sum of the groups' totals (so nothing is optimised away), or -1 on
// failure.
double aggregateAll(std::string_view text, unsigned threads) {
  wp2d::LoadedInput in;
  if (!loadOnly(text, threads, &in)) return -1.0;
  wp2d::orderGroups(pool(threads), &in);
  const std::vector<wp2d::GroupRange> ranges =
      wp2d::splitGroups(in, wp2d::rowsPerRange(in, threads), 0, 1);
  wp2d::sortRowsByRange(ranges, pool(threads), &in);
  wp2d::TaskCounter tasks(ranges.size());
  std::vector<double> totals(threads, 0.0);
  bool failed = false;
  pool(threads)->runOnAll([&](unsigned w) {
    wp2d::GroupRows rows;
    wp2d::RowArray scratch;
    size_t r;
    while (tasks.next(&r)) {
      rows.gather(in, ranges[r]);
      for (size_t k = ranges[r].first; k < ranges[r].last; ++k) {
        wp2d::RowEntry* const entries = rows.rows(k);
        const size_t n = rows.count(k);
        wp2d::sortRows(entries, n, &scratch);
        double maxKey = 0.0;
        if (!wp2d::buildCumulative(entries, n, &maxKey)) failed = true;
        totals[w] += maxKey;
      }
    }
  });
  if (failed) return -1.0;
  double total = 0.0;
  for (const double t : totals) total += t;
  return total;
}

// Draws `count` pairs per group and formats them, range by range of
// `ranges` (split and sorted by range as a run does) on every worker,
// through an OrderedOutput into `sink` (what a run does between aggregation
// and the output file). Returns false when a draw fails.
bool drawAndFormat(const wp2d::LoadedInput& in,
                   const std::vector<wp2d::GroupRange>& ranges,
                   unsigned threads, int32_t count,
                   const wp2d::ByteSink& sink) {
  wp2d::OrderedOutput out(&sink);
  wp2d::TaskCounter tasks(ranges.size());
  bool failed = false;
  pool(threads)->runOnAll([&](unsigned) {
    wp2d::GroupRows rows;
    wp2d::RowArray scratch;
    wp2d::DrawScratch drawScratch;
    wp2d::OutputText text;
    size_t r;
    while (tasks.next(&r)) {
      const wp2d::GroupRange& range = ranges[r];
      rows.gather(in, range);
      wp2d::LibcRandom rng;
      rng.jump(range.first * static_cast<uint64_t>(count));
      for (size_t k = range.first; k < range.last; ++k) {
        wp2d::RowEntry* const entries = rows.rows(k);
        const size_t n = rows.count(k);
        wp2d::sortRows(entries, n, &scratch);
        double maxKey = 0.0;
        const std::string_view dim1 = in.keyOfRank(k);
        if (!wp2d::buildCumulative(entries, n, &maxKey) ||
            !wp2d::drawGroup(entries, n, maxKey, count, &rng, &drawScratch,
                             [&](const wp2d::RowEntry& e) {
                               text.pair(dim1, wp2d::dim2Of(e, '\t'));
                             })) {
          failed = true;
        }
      }
      out.deliver(r, &text, true);
    }
  });
  std::string err;
  return !failed && out.ok(&err);
}

// Files written for the whole-run benchmarks; removed at exit.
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

// A whole run as main() makes it after the banner, the output going to
// /dev/null and the progress lines and report swallowed. Returns its exit
// status.
int runWhole(const std::string& path, int32_t count, unsigned threads) {
  wp2d::Settings settings;
  settings.inputFileName = path;
  settings.outputFileName = "/dev/null";
  settings.sampleCount = count;
  settings.threads = threads;
  std::ostringstream swallow;
  std::streambuf* const old = std::cout.rdbuf(swallow.rdbuf());
  const int status = wp2d::run(settings);
  std::cout.rdbuf(old);
  return status;
}

// `count` draws from one distribution whose last key is 1, as a run makes
// them (fresh generator), storing the drawn entries' dim2 pointers.
bool drawInto(const std::vector<wp2d::RowEntry>& keys, int32_t count,
              std::vector<const char*>* out) {
  wp2d::LibcRandom rng;
  wp2d::DrawScratch scratch;
  size_t i = 0;
  return wp2d::drawGroup(
      keys.data(), keys.size(), 1.0, count, &rng, &scratch,
      [&](const wp2d::RowEntry& e) { (*out)[i++] = e.dim2; });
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

// One distribution of n ascending keys, the last exactly 1; every dim2 is
// one text (the draw benchmarks only prefetch it).
std::vector<wp2d::RowEntry> makeKeys(size_t n) {
  static const char kDim2[] = "dim2\t";
  std::vector<wp2d::RowEntry> keys(n);
  for (size_t i = 0; i < n; ++i) {
    keys[i] = wp2d::RowEntry{
        static_cast<double>(i + 1) / static_cast<double>(n), kDim2};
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

// Args: rows, rows per group, shuffled (0/1), threads.
void BM_LoadRows(benchmark::State& st) {
  const std::string& text =
      cachedText(static_cast<size_t>(st.range(0)),
                 static_cast<size_t>(st.range(1)), st.range(2) != 0);
  const auto threads = static_cast<unsigned>(st.range(3));
  for (auto _ : st) {
    wp2d::LoadedInput in;
    if (!loadOnly(text, threads, &in)) st.SkipWithError("input rejected");
    benchmark::DoNotOptimize(in.chunks.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_LoadRows)
    ->ArgNames({"rows", "group", "shuffled", "threads"})
    ->Args({200000, 100, 0, 1})
    ->Args({200000, 100, 1, 1})
    ->Args({200000, 100, 1, 2})
    ->Args({200000, 2, 1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Load + order + every group's distribution.
void BM_Aggregate(benchmark::State& st) {
  const std::string& text =
      cachedText(static_cast<size_t>(st.range(0)),
                 static_cast<size_t>(st.range(1)), st.range(2) != 0);
  const auto threads = static_cast<unsigned>(st.range(3));
  for (auto _ : st) {
    const double total = aggregateAll(text, threads);
    if (total < 0) st.SkipWithError("input rejected");
    benchmark::DoNotOptimize(total);
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_Aggregate)
    ->ArgNames({"rows", "group", "shuffled", "threads"})
    ->Args({200000, 100, 0, 1})
    ->Args({200000, 100, 1, 1})
    ->Args({200000, 100, 1, 2})
    ->Args({200000, 200000, 0, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Draws from one large distribution. Args: entries, draws, keep (0: only
// check the draws, 1: also collect the drawn entries).
void BM_DrawGroup(benchmark::State& st) {
  const auto n = static_cast<size_t>(st.range(0));
  const auto count = static_cast<int32_t>(st.range(1));
  const std::vector<wp2d::RowEntry> keys = makeKeys(n);
  std::vector<const char*> out(static_cast<size_t>(count));
  for (auto _ : st) {
    const bool ok =
        st.range(2) != 0 ? drawInto(keys, count, &out) : checkOnly(count);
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
  const std::vector<wp2d::RowEntry> keys = makeKeys(n);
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

// Draws and output lines of every group, after loading (not timed). Args:
// rows, rows per group, draws per group, threads. The sink only counts
// bytes.
void BM_DrawAndFormat(benchmark::State& st) {
  const std::string& text = cachedText(static_cast<size_t>(st.range(0)),
                                       static_cast<size_t>(st.range(1)), false);
  const auto count = static_cast<int32_t>(st.range(2));
  const auto threads = static_cast<unsigned>(st.range(3));
  wp2d::LoadedInput in;
  if (!loadOnly(text, threads, &in)) {
    st.SkipWithError("input rejected");
    return;
  }
  wp2d::orderGroups(pool(threads), &in);
  const std::vector<wp2d::GroupRange> ranges =
      wp2d::splitGroups(in, wp2d::rowsPerRange(in, threads),
                        static_cast<uint64_t>(count), uint64_t{1} << 20);
  wp2d::sortRowsByRange(ranges, pool(threads), &in);
  size_t written = 0;
  const wp2d::ByteSink sink = [&written](const char*, size_t n, std::string*) {
    written += n;
    return true;
  };
  for (auto _ : st) {
    written = 0;
    if (!drawAndFormat(in, ranges, threads, count, sink)) {
      st.SkipWithError("a draw");
    }
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(in.groups()) *
                       st.range(2));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(written));
}
BENCHMARK(BM_DrawAndFormat)
    ->ArgNames({"rows", "group", "draws", "threads"})
    ->Args({200000, 100, 10, 1})
    ->Args({200000, 100, 10, 2})
    ->Args({1000000, 1000000, 1000000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A whole run through the pipeline's entry point, input file in the page
// cache, output to /dev/null. Args: rows, rows per group, shuffled, draws
// per group, threads.
void BM_Run(benchmark::State& st) {
  const std::string& path =
      cachedPath(static_cast<size_t>(st.range(0)),
                 static_cast<size_t>(st.range(1)), st.range(2) != 0);
  const auto count = static_cast<int32_t>(st.range(3));
  const auto threads = static_cast<unsigned>(st.range(4));
  for (auto _ : st) {
    if (runWhole(path, count, threads) != 0) st.SkipWithError("run failed");
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_Run)
    ->ArgNames({"rows", "group", "shuffled", "draws", "threads"})
    ->Args({200000, 100, 0, 10, 1})
    ->Args({200000, 100, 1, 10, 1})
    ->Args({200000, 100, 1, 10, 2})
    ->UseRealTime()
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
