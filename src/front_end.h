// The command line: banner, usage text, options and the run's settings.
#ifndef WP2D_FRONT_END_H_
#define WP2D_FRONT_END_H_

#include <cstdint>
#include <string>

#include "columns.h"

namespace wp2d {

// What the command line decides for a run.
struct Settings {
  std::string inputFileName;
  std::string outputFileName;
  int32_t sampleCount = 0;
  char fieldDelimiter = '\t';
  bool inputFile_has_headers = true;
  unsigned threads = 1;  // workers: --threads, else the CPUs we may use
  uint32_t seed = 1;        // --seed: the first replicate's generator seed
  uint32_t replicates = 1;  // --replicates
  bool withoutReplacement = false;  // --without-replacement
  bool normalize = false;           // --normalize
  bool quiet = false;               // -q, --quiet
  ColumnChoice columns;             // --columns
};

// The seven banner lines and the description line, with the date and time
// this program was compiled; the compile line is 67 characters wide.
void printBanner();

// Parses argv. First writes one line to standard error for every unknown
// option, "Warning: unknown option WORD ignored" (WORD as
// OptionParser::unknownOptions() gives it); such options change nothing
// else. On a help request or a positional argument prints the usage text; on
// a missing input file or sample count prints the error line and the usage
// text; on a bad value of a newer option prints its error line. Returns 1 in
// those cases (the run ends with that status), or 0 with *settings filled.
int resolveSettings(int argc, char** argv, Settings* settings);

}  // namespace wp2d

#endif  // WP2D_FRONT_END_H_
