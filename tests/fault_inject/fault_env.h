// Running the tool under the fault-injection library (fault_inject.cpp):
// the environment that selects a fault, and the report the library leaves.
#ifndef WP2D_TESTS_FAULT_ENV_H_
#define WP2D_TESTS_FAULT_ENV_H_

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fault {

// The kinds of calls the library tells apart, in its order.
inline const std::vector<std::string>& kinds() {
  static const std::vector<std::string> k = {"open",   "read", "write", "close",
                                             "rename", "link", "sync",  "mmap"};
  return k;
}

struct Plan {
  std::string kind;  // empty: only count
  long nth = 0;
  std::string err = "EIO";        // or "ENOSPC"
  std::string action = "fail";    // kill, term, bus, signal, truncate, unlink
  int signal = 0;                 // for "signal": the signal raised ...
  bool signalFromThread = false;  // ... on a thread of its own
  bool noTmpfile = false;
  bool noMmap = false;
  bool noNewFiles = false;
  std::string report;  // path of the report file, if wanted
  std::string target;  // the file truncate and unlink act on
  long long at = -1;   // only reads at an offset that take this byte count
  long delayMs = 0;    // the call acted upon waits this long first
};

// Environment entries that load the library with `plan`. Under an
// AddressSanitizer build (WP2D_ASAN_RUNTIME names the shared runtime) the
// runtime must come first in the preload list, ahead of the library.
inline std::vector<std::string> env(const Plan& plan) {
  std::string preload = WP2D_FAULT_SHIM;
  const std::string asan = WP2D_ASAN_RUNTIME;
  if (!asan.empty()) preload = asan + ":" + preload;
  std::vector<std::string> e = {"LD_PRELOAD=" + preload};
  if (!plan.kind.empty()) {
    e.push_back("WP2D_FI_KIND=" + plan.kind);
    e.push_back("WP2D_FI_NTH=" + std::to_string(plan.nth));
    e.push_back("WP2D_FI_ERRNO=" + plan.err);
    e.push_back("WP2D_FI_ACTION=" + plan.action);
  }
  if (plan.signal != 0) {
    e.push_back("WP2D_FI_SIGNAL=" + std::to_string(plan.signal));
  }
  if (plan.signalFromThread) e.push_back("WP2D_FI_SIGNAL_THREAD=1");
  if (plan.noTmpfile) e.push_back("WP2D_FI_NO_TMPFILE=1");
  if (plan.noMmap) e.push_back("WP2D_FI_NO_MMAP=1");
  if (plan.noNewFiles) e.push_back("WP2D_FI_NO_NEW_FILES=1");
  if (!plan.report.empty()) e.push_back("WP2D_FI_REPORT=" + plan.report);
  if (!plan.target.empty()) e.push_back("WP2D_FI_TARGET=" + plan.target);
  if (plan.at >= 0) e.push_back("WP2D_FI_AT=" + std::to_string(plan.at));
  if (plan.delayMs > 0) {
    e.push_back("WP2D_FI_DELAY_MS=" + std::to_string(plan.delayMs));
  }
  return e;
}

struct Report {
  bool found = false;
  std::map<std::string, long> counts;  // by kind
  std::string hitKind;                 // the call acted upon, if any
  long hitNth = 0;
  std::string hitAccess;  // ro, wo, rw, dir or - (an open: what it asks for)
};

inline Report readReport(const std::string& path) {
  Report r;
  std::ifstream f(path);
  if (!f) return r;
  r.found = true;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string word;
    s >> word;
    if (word == "hit") {
      s >> r.hitKind >> r.hitNth >> r.hitAccess;
    } else {
      s >> r.counts[word];
    }
  }
  return r;
}

}  // namespace fault

#endif  // WP2D_TESTS_FAULT_ENV_H_
