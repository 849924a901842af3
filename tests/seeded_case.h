// Seeded random cases for the programs that compare the tool with itself
// run another way (cross_compare: under an emulator; mpi_compare: over
// several processes): a generator of case material, and a runner that
// collects everything a run leaves.
#ifndef WP2D_TESTS_SEEDED_CASE_H_
#define WP2D_TESTS_SEEDED_CASE_H_

#include <charconv>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "e2e_harness.h"

namespace e2e {

// Random choices from one seed, the same on every machine.
class CaseWriter {
 public:
  explicit CaseWriter(uint64_t seed) : rng_(seed) {}

  uint64_t below(uint64_t n) { return rng_() % n; }
  bool chance(int percent) {
    return below(100) < static_cast<uint64_t>(percent);
  }
  double unit() { return static_cast<double>(rng_() >> 11) * 0x1p-53; }

  std::string digits(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + below(10));
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// The shortest text that reads back as v.
inline std::string shortest(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// An input file's text and the options that follow "-i in.tsv -o out.tsv".
struct Case {
  std::string input;
  std::vector<std::string> args;
};

inline std::vector<std::string> commandLine(const Case& c) {
  std::vector<std::string> args = {"-i", "in.tsv", "-o", "out.tsv"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  return args;
}

// Everything one run of `command` on the case leaves, as text: its status,
// standard output, standard error and every file it writes.
inline std::string runAndCollect(const std::vector<std::string>& command,
                                 const Case& c) {
  ScratchDir dir;
  writeFile(dir / "in.tsv", c.input);
  const Result r = runCommand(command, commandLine(c), dir.path());
  std::string all = "status " + std::to_string(r.status) + "\n--- stdout\n" +
                    r.out + "--- stderr\n" + r.err;
  for (const std::string& name : listDir(dir.path())) {
    if (name == "in.tsv") continue;
    all += "--- file " + name + "\n" + readFile(dir / name);
  }
  return all;
}

// Keeps case i, whose runs differed, as keep/case-NNNN/in.tsv and its
// command line, one word a line, in keep/case-NNNN/args; returns the
// directory.
inline std::filesystem::path keepCase(const std::filesystem::path& keep,
                                      size_t i, const Case& c) {
  char name[32];
  std::snprintf(name, sizeof name, "case-%04zu", i);
  std::error_code ec;
  std::filesystem::create_directories(keep / name, ec);
  writeFile((keep / name / "in.tsv").string(), c.input);
  std::string args;
  for (const std::string& a : commandLine(c)) args += a + "\n";
  writeFile((keep / name / "args").string(), args);
  return keep / name;
}

}  // namespace e2e

#endif  // WP2D_TESTS_SEEDED_CASE_H_
