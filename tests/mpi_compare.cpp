// The seeded half of the MPI check: writes random inputs, runs the tool as
// one process and as 2, 3 and 4 processes under the MPI launcher, and
// compares everything a run leaves byte for byte -- standard output (with
// the compile line normalised), standard error, exit status, and the name
// and content of every file in its directory.
//
//   mpi_compare SEED COUNT KEEP_DIR EXE NUMPROC_FLAG LAUNCHER [WORD]...
//
// (WP2D_MPI_SEED and WP2D_MPI_CASES, when set, replace SEED and COUNT.)
// EXE alone is the run of one process; LAUNCHER WORD... NUMPROC_FLAG N EXE
// the run of N. A case that differs anywhere is kept in KEEP_DIR/case-NNNN
// (in.tsv, args) for a rerun by hand. Exit status 0 when every run agrees.
//
// The cases aim where processes could part ways: groups whose rows lie in
// every process's share of the bytes, keys around any cut (prefixes of each
// other, bytes above 0x7F, the empty key), bad lines anywhere (their line
// numbers count the lines of the processes before), draws that fail or sums
// that overflow in any group, every sampling option, line ends and
// byte-order marks, fewer lines than processes, and inputs large enough for
// several exchange rounds. The same seed gives the same cases on every run.
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "seeded_case.h"

namespace {

using e2e::Case;
using e2e::CaseWriter;
using e2e::runAndCollect;
using e2e::shortest;

// Keys that sort in interesting ways: prefixes of each other, bytes above
// 0x7F (after every ASCII byte), an empty one.
std::string keyName(CaseWriter& w, size_t k) {
  static const char* const kStems[] = {"a",        "ab",         "abc", "b",
                                       "\xC3\xB6", "\xC3\xB6st", "z",   ""};
  std::string key = kStems[k % 8];
  if (k >= 8) key += std::to_string(k / 8);
  if (key.empty() && w.chance(50)) key = "e";
  return key;
}

// A data line: key, value, probability, with the delimiter; sometimes more
// fields (the last that holds a number is the probability) or CR LF.
std::string line(CaseWriter& w, const std::string& key, const std::string& v,
                 const std::string& prob, char d, const std::string& eol) {
  std::string l = key + d + v + d + prob;
  if (w.chance(5)) l += std::string(1, d) + "";
  return l + eol;
}

// Groups of rows scattered through the file, normalised weights (some
// groups a little short of 1 or far above it), any option.
Case scattered(CaseWriter& w, size_t rowsWanted) {
  Case c;
  const bool semicolon = w.chance(20);
  const char d = semicolon ? ';' : '\t';
  const bool header = w.chance(60);
  const std::string eol = w.chance(15) ? "\r\n" : "\n";
  if (w.chance(5)) c.input += "\xEF\xBB\xBF";
  if (header) c.input += std::string("region") + d + "item" + d + "p" + eol;
  const size_t groups = 1 + w.below(std::max<size_t>(1, rowsWanted / 3));
  // Now and then one group whose total falls short of 1: a draw fails.
  const size_t shortGroup = w.chance(15) ? w.below(groups) : groups;
  std::vector<std::string> lines;
  for (size_t g = 0; g < groups && lines.size() < rowsWanted * 2; ++g) {
    const std::string key = keyName(w, g);
    const size_t rows = 1 + w.below(12);
    std::vector<double> weights;
    double total = 0;
    for (size_t r = 0; r < rows; ++r) {
      weights.push_back(w.chance(10) ? 0.0 : 0.05 + w.unit());
      total += weights.back();
    }
    if (total == 0) {
      weights[0] = 1;
      total = 1;
    }
    const double scale = g == shortGroup ? 0.9 : w.chance(5) ? 3.0 : 1.0;
    for (size_t r = 0; r < rows; ++r) {
      const std::string value =
          w.chance(3) ? "" : std::string("v") + std::to_string(r);
      lines.push_back(
          line(w, key, value, shortest(weights[r] / total * scale), d, eol));
    }
  }
  for (size_t i = lines.size(); i > 1; --i) {
    std::swap(lines[i - 1], lines[w.below(i)]);
  }
  // Empty lines here and there, a last line without its line feed.
  for (std::string& l : lines) {
    if (w.chance(3)) l = eol + l;
    c.input += l;
  }
  if (w.chance(20) && !c.input.empty()) {
    c.input.resize(c.input.size() - eol.size());
  }
  c.args = {"-s", std::to_string(w.below(15))};
  if (!header) c.args.insert(c.args.end(), {"-n", "true"});
  if (semicolon) c.args.insert(c.args.end(), {"-d", ";"});
  if (w.chance(30))
    c.args.insert(c.args.end(), {"--seed", std::to_string(w.below(100000))});
  if (w.chance(20)) {
    c.args.insert(c.args.end(),
                  {"--replicates", std::to_string(2 + w.below(3))});
  }
  if (w.chance(25)) c.args.push_back("--without-replacement");
  if (w.chance(25)) c.args.push_back("--normalize");
  if (w.chance(30)) {
    c.args.insert(c.args.end(), {"--threads", std::to_string(1 + w.below(3))});
  }
  if (w.chance(15)) {
    if (header) {
      c.args.insert(c.args.end(), {"--columns", "region,item,p"});
    } else {
      c.args.insert(c.args.end(), {"--columns", "1,2,3"});
    }
  }
  return c;
}

// A scattered input with bad lines put anywhere: the first in file order,
// with its line number, is the one reported.
Case badLines(CaseWriter& w) {
  Case c = scattered(w, 20 + w.below(200));
  static const char* const kBad[] = {"lonely\n", "two\tfields\n",
                                     "neg\tx\t-0.5\n", "blank\tx\t \t\n"};
  const size_t bad = 1 + w.below(3);
  for (size_t b = 0; b < bad; ++b) {
    size_t at = w.below(c.input.size() + 1);
    while (at > 0 && c.input[at - 1] != '\n') --at;
    std::string text = kBad[w.below(4)];
    for (char& ch : text) {
      if (ch == '\t' && c.input.find(';') != std::string::npos) ch = ';';
    }
    c.input.insert(at, text);
  }
  return c;
}

// Groups that cannot be drawn from, anywhere in key order: a total below 1
// (a draw fails), sums beyond the largest double (overflow).
Case failingGroups(CaseWriter& w) {
  Case c;
  std::vector<std::string> lines;
  const size_t groups = 2 + w.below(20);
  for (size_t g = 0; g < groups; ++g) {
    const std::string key = keyName(w, g);
    switch (w.below(6)) {
      case 0:
        lines.push_back(key + "\tx\t0.3\n");
        lines.push_back(key + "\ty\t0.2\n");
        break;
      case 1:
        lines.push_back(key + "\tx\t1e308\n");
        lines.push_back(key + "\ty\t1.7976931348623157e308\n");
        break;
      default:
        lines.push_back(key + "\tx\t0.5\n");
        lines.push_back(key + "\ty\t0.5\n");
    }
  }
  for (size_t i = lines.size(); i > 1; --i) {
    std::swap(lines[i - 1], lines[w.below(i)]);
  }
  for (const std::string& l : lines) c.input += l;
  c.args = {"-n", "true", "-s", std::to_string(1 + w.below(8))};
  if (w.chance(30)) c.args.insert(c.args.end(), {"--replicates", "3"});
  if (w.chance(20)) c.args.push_back("--normalize");
  return c;
}

// Fewer lines than processes, and nearly empty inputs.
Case tiny(CaseWriter& w) {
  static const char* const kInputs[] = {
      "",
      "region\tproduct\n",
      "region\tproduct",
      "region\tproduct\nnorth\tplum\t1\n",
      "north\tplum\t1",
      "\n\n\n",
      "a\tx\t0.5\nb\ty\t1\n",
      "\xEF\xBB\xBFk\tv\t1\n",
      "r\tp\rn\tx\t1\r",
  };
  Case c;
  c.input = kInputs[w.below(9)];
  c.args = {"-s", std::to_string(1 + w.below(3))};
  if (w.chance(50)) c.args.insert(c.args.end(), {"-n", "true"});
  return c;
}

// One large input, for several exchange rounds and many chunks per process.
Case large(CaseWriter& w) {
  Case c;
  const size_t groups = 2000 + w.below(2000);
  const size_t rows = 150000 + w.below(100000);
  c.input = "g\tv\tp\n";
  for (size_t i = 0; i < rows; ++i) {
    const size_t g = w.below(groups);
    c.input += std::string("group") + std::to_string(g) + "\tvalue" +
               std::to_string(i) + "\t" + shortest(0.001 + w.unit()) + "\n";
  }
  c.args = {"-s", std::to_string(1 + w.below(5)), "--normalize"};
  if (w.chance(50)) c.args.push_back("--without-replacement");
  return c;
}

Case makeCase(CaseWriter& w, long i) {
  if (i % 25 == 24) return large(w);
  switch (i % 5) {
    case 0:
      return scattered(w, 1 + w.below(30));
    case 1:
      return badLines(w);
    case 2:
      return failingGroups(w);
    case 3:
      return tiny(w);
    default:
      return scattered(w, 100 + w.below(2000));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::cerr << "usage: mpi_compare SEED COUNT KEEP_DIR EXE NUMPROC_FLAG "
                 "LAUNCHER [WORD]...\n";
    return 2;
  }
  // WP2D_MPI_SEED and WP2D_MPI_CASES override the seed and the count.
  const char* seedText = std::getenv("WP2D_MPI_SEED");
  const char* countText = std::getenv("WP2D_MPI_CASES");
  const uint64_t seed =
      std::strtoull(seedText != nullptr ? seedText : argv[1], nullptr, 10);
  const long count =
      std::strtol(countText != nullptr ? countText : argv[2], nullptr, 10);
  const std::filesystem::path keep = argv[3];
  const std::string exe = argv[4];
  const std::string numproc = argv[5];
  const std::vector<std::string> launcher(argv + 6, argv + argc);
  const unsigned kProcesses[] = {2, 3, 4};

  CaseWriter w(seed);
  std::vector<Case> cases;
  for (long i = 0; i < count; ++i) cases.push_back(makeCase(w, i));

  // Runs wait on the launcher more than on the processor, so two go at
  // once.
  std::vector<std::vector<bool>> same(cases.size());
  std::vector<int> status(cases.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < cases.size();) {
      const std::string want = runAndCollect({exe}, cases[i]);
      status[i] = want.rfind("status 0\n", 0) == 0 ? 0 : 1;
      for (const unsigned n : kProcesses) {
        std::vector<std::string> command = launcher;
        command.insert(command.end(), {numproc, std::to_string(n), exe});
        same[i].push_back(runAndCollect(command, cases[i]) == want);
      }
    }
  };
  std::vector<std::thread> workers;
  for (int k = 0; k < 2; ++k) workers.emplace_back(work);
  for (std::thread& t : workers) t.join();

  long ok = 0;
  for (const int s : status) ok += s == 0 ? 1 : 0;
  std::cout << count << " cases (seed " << seed << "): " << ok
            << " runs end with status 0, " << count - ok << " with status 1\n";
  bool allSame = true;
  for (size_t p = 0; p < std::size(kProcesses); ++p) {
    long agree = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
      if (same[i][p]) {
        ++agree;
        continue;
      }
      std::cout << kProcesses[p] << " processes differ from one on "
                << e2e::keepCase(keep, i, cases[i]).string() << "\n";
    }
    std::cout << kProcesses[p] << " processes: " << agree << " of " << count
              << " cases identical\n";
    allSame = allSame && agree == count;
  }
  return allSame ? 0 : 1;
}
