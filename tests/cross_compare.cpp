// The seeded half of the cross check (tests/cross_check.sh): writes random
// inputs, runs the native tool and each cross-built one on them, and
// compares everything a run leaves byte for byte -- standard output (with
// the compile line normalised), standard error, exit status, and the name
// and content of every file in its directory.
//
//   cross_compare SEED COUNT KEEP_DIR NATIVE_EXE [NAME WRAPPER EXE]...
//
// Each NAME WRAPPER EXE triple is a target: EXE run under WRAPPER (an
// emulator such as /usr/bin/qemu-s390x). A case that differs anywhere is
// kept in KEEP_DIR/case-NNNN (in.tsv, args) for a rerun by hand. Exit
// status 0 when every target agrees with the native build on every case.
//
// The cases aim where targets could part ways: probabilities that tie,
// cumulative keys that land on the draws' thresholds, sums near the largest
// double, and long decimals at every position of the read buffer. The same
// seed gives the same cases on every run (std::mt19937_64 is fully
// specified; nothing else here depends on the library).
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "seeded_case.h"
#include "libc_rand.h"

namespace {

using e2e::Case;
using e2e::CaseWriter;
using e2e::runAndCollect;
using e2e::shortest;

// Every digit of a double that is a multiple of 2^-60 or so: the exact
// decimal value (glibc prints it in full).
std::string exact(double v) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.60g", v);
  return buf;
}

// The thresholds the draws use, in draw order: r / 2^31.
std::vector<double> thresholds(size_t n) {
  wp2d::LibcRandom random;
  std::vector<double> t;
  for (size_t i = 0; i < n; ++i) t.push_back(random.next() * 0x1p-31);
  return t;
}

std::string groupName(size_t k) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "g%02zu", k);
  return buf;
}

// A text near half a unit in the last place of a key in [0.5, 1) or
// [0.25, 0.5): sums with it round one way or the other.
std::string nearHalfUlp(CaseWriter& w) {
  switch (w.below(5)) {
    case 0:
      return exact(0x1p-54);
    case 1:
      return exact(0x1p-55);
    case 2:
      return "5.552e-17";
    case 3:
      return "5.55" + w.digits(2) + "e-17";
    default:
      return "2.77" + w.digits(3) + "e-17";
  }
}

// Equal probabilities in several spellings, so stable ordering decides.
Case ties(CaseWriter& w) {
  static const char* const kSpellings[][3] = {
      {"0.25", ".25", "2.5e-1"},
      {"0.1", "0.10", "1e-1"},
      {"0.3333333333333333", "0.33333333333333331", "3.333333333333333e-1"},
      {"0.2", "0.2000000000000000111", "2e-1"}};
  Case c;
  const size_t groups = 1 + w.below(4);
  for (size_t g = 0; g < groups; ++g) {
    const auto& spell = kSpellings[w.below(4)];
    const size_t rows = 2 + w.below(6);
    for (size_t r = 0; r < rows; ++r) {
      c.input += groupName(g) + "\tv" + std::to_string(r) + "\t" +
                 spell[w.below(3)] + "\n";
    }
    c.input += groupName(g) + "\trest\t1\n";
  }
  c.args = {"-n", "true", "-s", std::to_string(1 + w.below(12))};
  return c;
}

// Keys that land on, or a rounding away from, the thresholds of the draws.
Case keysOnThresholds(CaseWriter& w) {
  Case c;
  const size_t groups = 1 + w.below(3);
  const size_t count = 1 + w.below(4);
  const std::vector<double> t = thresholds(groups * count);
  for (size_t g = 0; g < groups; ++g) {
    const double target = t[g * count + w.below(count)];
    const std::string name = groupName(g);
    switch (w.below(4)) {
      case 0:  // the threshold itself
        c.input += name + "\tx\t" + exact(target) + "\n";
        break;
      case 1:  // a half unit below it, then the threshold
        c.input += name + "\tx\t" + nearHalfUlp(w) + "\n";
        c.input += name + "\ty\t" + exact(target) + "\n";
        break;
      case 2: {  // two parts that add up to it, or nearly
        const double part = target * w.unit();
        c.input += name + "\tx\t" + shortest(part) + "\n";
        c.input += name + "\ty\t" + shortest(target - part) + "\n";
        break;
      }
      default:  // the threshold less a tiny part, as 17 digits
        c.input += name + "\tx\t" + nearHalfUlp(w) + "\n";
        c.input +=
            name + "\ty\t" + shortest(target - 5.551115123125783e-17) + "\n";
    }
    if (w.chance(70))
      c.input += name + "\trest\t" + (w.chance(50) ? "1" : "0.5") + "\n";
  }
  c.args = {"-n", "true", "-s", std::to_string(count)};
  return c;
}

// Sums that reach the largest double, or miss it by a rounding.
Case nearLargestDouble(CaseWriter& w) {
  static const char* const kBig[] = {"1.7976931348623157e308",
                                     "1.7976931348623155e308",
                                     "8.98846567431158e307",
                                     "8.988465674311579e307",
                                     "1e308",
                                     "1.7976931348623158e308"};
  static const char* const kHalfUlp[] = {"5e291",
                                         "9.9792015476736e291",
                                         "9.979201547673599e291",
                                         "9.9792015476736001e291",
                                         "1.99584030953472e292",
                                         "1e292"};
  Case c;
  const size_t rows = 2 + w.below(3);
  for (size_t r = 0; r < rows; ++r) {
    const char* text =
        r == 0 || w.chance(30) ? kBig[w.below(6)] : kHalfUlp[w.below(6)];
    c.input += "big\tb" + std::to_string(r) + "\t" + text + "\n";
  }
  if (w.chance(50)) c.input += "a\tx\t1\n";
  c.args = {"-n", "true", "-s", std::to_string(1 + w.below(3))};
  return c;
}

std::string longDecimal(CaseWriter& w) {
  std::string s;
  switch (w.below(4)) {
    case 0:
      s = "0.";
      s += w.digits(16);
      break;
    case 1:
      s = "0.";
      s += w.digits(17 + static_cast<int>(w.below(9)));
      break;
    case 2:
      s = w.digits(1);
      s += '.';
      s += w.digits(1 + static_cast<int>(w.below(22)));
      break;
    default:
      s = "1";
      s += w.digits(18);
      s += "e-";
      s += std::to_string(19 + w.below(8));
  }
  return s;
}

// Long decimals wherever they may stand in the read buffer: after a first
// line of any length, and (big cases) across the boundary of the 1 MiB
// read pieces. The same text repeats in a group, so a text read two ways
// would reorder the ties.
Case longDecimals(CaseWriter& w, bool big) {
  Case c;
  const std::string eol = w.chance(30) ? "\r\n" : "\n";
  const size_t pad = w.below(42);
  if (pad > 0) c.input += "z\t" + std::string(pad - 1, 'n') + "\t1" + eol;
  if (big) {
    const size_t boundary = size_t{1} << 20;
    const size_t before = 1 + w.below(40);
    const std::string row = "z\tp\t1" + eol;
    while (c.input.size() + row.size() < boundary - before - 64) c.input += row;
    // One z row of the length that brings the next row to the boundary.
    const size_t rest = boundary - before - c.input.size();
    c.input += "z\t" + std::string(rest - 4 - eol.size(), 'q') + "\t1" + eol;
  }
  const size_t groups = 1 + w.below(3);
  for (size_t g = 0; g < groups; ++g) {
    const std::string text = longDecimal(w);
    const size_t rows = 2 + w.below(5);
    for (size_t r = 0; r < rows; ++r) {
      const std::string value = w.chance(60) ? text : longDecimal(w);
      c.input += groupName(g) + "\tr" + std::to_string(r) + "\t" + value + eol;
    }
    c.input += groupName(g) + "\tone\t1" + eol;
  }
  c.args = {"-n", "true", "-s", std::to_string(3 + w.below(6))};
  if (w.chance(40)) {
    c.args.insert(c.args.end(), {"--threads", std::to_string(1 + w.below(4))});
  }
  return c;
}

// Ordinary inputs: normalised weights as a program prints them, a header
// or none, tab or ';', rows in any order, any number of threads.
Case ordinary(CaseWriter& w) {
  Case c;
  const bool semicolon = w.chance(25);
  const char d = semicolon ? ';' : '\t';
  const bool header = w.chance(50);
  if (header) c.input += std::string("region") + d + "item\n";
  std::vector<std::string> lines;
  const size_t groups = 1 + w.below(6);
  for (size_t g = 0; g < groups; ++g) {
    const size_t rows = 1 + w.below(8);
    std::vector<double> weights;
    double total = 0;
    for (size_t r = 0; r < rows; ++r) {
      weights.push_back(w.chance(20) ? 1.0 : 0.05 + w.unit());
      total += weights.back();
    }
    for (size_t r = 0; r < rows; ++r) {
      lines.push_back(groupName(g) + d + "i" + std::to_string(r) + d +
                      shortest(weights[r] / total) + "\n");
    }
  }
  for (size_t i = lines.size(); i > 1; --i) {
    std::swap(lines[i - 1], lines[w.below(i)]);
  }
  for (const std::string& l : lines) c.input += l;
  c.args = {"-s", std::to_string(1 + w.below(20))};
  if (!header) c.args.insert(c.args.end(), {"-n", "true"});
  if (semicolon) c.args.insert(c.args.end(), {"-d", ";"});
  if (w.chance(40)) {
    c.args.insert(c.args.end(), {"--threads", std::to_string(1 + w.below(4))});
  }
  return c;
}

Case makeCase(CaseWriter& w, long i) {
  switch (i % 5) {
    case 0:
      return ties(w);
    case 1:
      return keysOnThresholds(w);
    case 2:
      return nearLargestDouble(w);
    case 3:
      return longDecimals(w, i % 50 == 3);
    default:
      return ordinary(w);
  }
}

struct Target {
  std::string name;
  std::vector<std::string> command;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 5) % 3 != 0) {
    std::cerr << "usage: cross_compare SEED COUNT KEEP_DIR NATIVE_EXE "
                 "[NAME WRAPPER EXE]...\n";
    return 2;
  }
  const uint64_t seed = std::strtoull(argv[1], nullptr, 10);
  const long count = std::strtol(argv[2], nullptr, 10);
  const std::filesystem::path keep = argv[3];
  const std::vector<std::string> native = {argv[4]};
  std::vector<Target> targets;
  for (int a = 5; a < argc; a += 3) {
    targets.push_back(Target{argv[a], {argv[a + 1], argv[a + 2]}});
  }

  CaseWriter w(seed);
  std::vector<Case> cases;
  for (long i = 0; i < count; ++i) cases.push_back(makeCase(w, i));

  // Runs wait on process start-up and the emulator more than on the
  // processor, so a few go at once.
  struct Outcome {
    int nativeStatus = -1;
    std::vector<bool> same;
  };
  std::vector<Outcome> outcomes(cases.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < cases.size();) {
      const std::string want = runAndCollect(native, cases[i]);
      outcomes[i].nativeStatus = want.rfind("status 0\n", 0) == 0 ? 0 : 1;
      for (const Target& t : targets) {
        outcomes[i].same.push_back(runAndCollect(t.command, cases[i]) == want);
      }
    }
  };
  std::vector<std::thread> workers;
  for (int k = 0; k < 4; ++k) workers.emplace_back(work);
  for (std::thread& t : workers) t.join();

  long ok = 0;
  for (const Outcome& o : outcomes) ok += o.nativeStatus == 0 ? 1 : 0;
  std::cout << count << " cases (seed " << seed << "): " << ok
            << " runs end with status 0, " << count - ok << " with status 1\n";
  bool allSame = true;
  for (size_t t = 0; t < targets.size(); ++t) {
    long same = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
      if (outcomes[i].same[t]) {
        ++same;
        continue;
      }
      std::cout << targets[t].name << " differs from the native build on "
                << e2e::keepCase(keep, i, cases[i]).string() << "\n";
    }
    std::cout << targets[t].name << ": " << same << " of " << count
              << " cases identical\n";
    allSame = allSame && same == count;
  }
  return allSame ? 0 : 1;
}
