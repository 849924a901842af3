/*
 * Turns argv into a filled Settings, or prints why it cannot and returns 1. The options are parsed
 * first, then setChatter() picks where messages go, and only after that are the banner, warnings
 * and errors written. Values are then checked one after another, and the first bad one ends the
 * function, so a run with several mistakes reports just one of them. Numbers given to the
 * long-only options pass through parseWholeNumber() as 64-bit values and are range-checked before
 * being narrowed into Settings.
 */
#include "front_end.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "console.h"
#include "option_parser.h"
#include "parallel.h"
#include "text.h"

namespace wp2d {
namespace {

// Adjacent string literals join into one entry, so a usage line may span several source lines; the
// comma alone ends an entry, and dropping one would merge two usage lines.
constexpr const char* kUsage[] = {
    "*** weightedPicker 2D ***",
    "Usage: ",
    "",
    " -h  --help\t\t\tPrints this help ",
    " -i  --input_file [input_file_name]\tInput file ",
    " -o  --output_file [output_file_name]\tOutput file (relative path, "
    "default: 'sampling_results.txt') ",
    " -d  --field_delimiter [delimiter]\tField delimiter (default: tab) ",
    " -s  --sample [number_of_sample]\tNumber of items to sample for each "
    "element of the first dimension ",
    " -n  --noheaders\t\t\tLoad data starting directly from the first row "
    "(default: false) ",
    "     --threads [number_of_threads]\tThreads to work with (default: the "
    "CPUs this process may use) ",
    "     --seed [seed]\t\t\tSeed of the random sequence, 0 to 4294967295 "
    "(default: 1) ",
    "     --replicates [number]\t\tSamples to draw, replicate r with seed + r - 1 "
    "(default: 1) ",
    "     --without-replacement\t\tDraw each row of a group at most once ",
    "     --normalize\t\t\tTake the probabilities relative to their group's "
    "total ",
    " -q  --quiet\t\t\tNo banner, progress lines or report; errors only ",
    "     --columns [d1,d2,p]\t\tColumns to read, by header name (or number "
    "with -n true) ",
    "",
    "Notes:",
    "\t- sorting of probabilities and usage of the Kahan summation algorithm "
    "for very precise results;",
    "\t- handle small probabilities up to 1.7E-308;",
    "\t- very fast: 15 seconds on over 2M records;",
    "",
    "Limitations:",
    "\t- input file must be UTF;",
    "\t- input file must use English locale (dots as decimal separator);",
    "\t- fields in the input file must not be surrounded by quotes;",
    "\t- output file uses a single \\n as line terminator. This shoudn't be a "
    "problem';",
    "",
    "Report any bug to " WP2D_BUG_EMAIL ".",
    "",
};

// More threads than this are refused as a typing error.
constexpr uint64_t kMaxThreads = 1024;
// Replicates: the range of the per-group count; the pair limit applies too.
constexpr uint64_t kMaxReplicates = 2147483647;

// A value that must be a plain decimal number: one or more digits and
// nothing else (no sign, no blanks), at most 2^64 - 1.
bool parseWholeNumber(std::string_view text, uint64_t* value) {
  // Without this test an empty value would skip the loop and count as 0. On every refusal *value
  // is left untouched.
  if (text.empty()) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before it can happen, since unsigned arithmetic would wrap silently. With
    // v = 1844674407370955161 a digit 5 gives exactly 2^64 - 1 and passes; for a digit 6 the bound
    // drops to 1844674407370955160 and the text is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

// The length of `text` when it is exactly one well-formed UTF-8 character of
// two to four bytes (no overlong form, no surrogate, at most U+10FFFF), and
// 0 for anything else.
size_t soleMultiByteCharacter(std::string_view text) {
  // Plain char may be signed, in which case a byte such as 0xC3 would read as negative and fail
  // the range tests below.
  const auto at = [text](size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  if (text.size() < 2 || text.size() > 4) return 0;
  const unsigned lead = at(0);
  // The lead byte announces the length. 0xC0 and 0xC1 could only start overlong forms, and
  // anything above 0xF4 would lie beyond U+10FFFF, so they give 0, as do ASCII and continuation
  // bytes.
  const size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 0;
  // Rejects both cut-off characters and trailing text: C3 A9 is a match of 2, while C3 A9 61 has
  // three bytes against an announced 2.
  if (length != text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
  }
  const unsigned second = at(1);
  // These four leads restrict their second byte further: E0 and F0 to exclude overlong forms, ED
  // to exclude surrogates (ED A0 80 would be U+D800), F4 to stay within U+10FFFF.
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
    return 0;
  }
  return length;
}

// Value of an option: by character first, then by long name.
const char* lookup(OptionParser& parser, char c, const char* name) {
  // Returns null when neither form has a value, which callers use to tell an absent option from a
  // given one.
  const char* v = parser.getValue(c);
  return v != nullptr ? v : parser.getValue(name);
}

}  // namespace

void printBanner() {
  say("");
  say("*******************************************************************");
  say("***                     weightedPicker 2D                       ***");
  say(std::string("***         Compiled on: ") + __DATE__ + " - " + __TIME__ +
      "                 ***");
  say("*******************************************************************");
  say("");
  say("Sampling records from two dimensions with a custom probability "
      "distribution over the second dimension.");
}

// Seed, replicates and columns are written only when their option is present, so *settings should
// come in with its defaults. After a return of 1 it may be partly filled.
int resolveSettings(int argc, char** argv, Settings* settings) {
  // The options are parsed before anything is written: they decide where
  // the banner goes.
  auto parser = std::make_unique<OptionParser>();
  for (const char* line : kUsage) parser->addUsage(line);
  parser->setFlag("help", 'h');
  parser->setOption("input_file", 'i');
  parser->setOption("output_file", 'o');
  parser->setOption("field_delimiter", 'd');
  parser->setOption("sample", 's');
  // Registered as taking a value, matching the "-n true" form in the usage text, yet read back
  // through getFlag() below.
  parser->setOption("noheaders", 'n');
  parser->setOption("threads");
  parser->setOption("seed");
  parser->setOption("replicates");
  parser->setFlag("without-replacement");
  parser->setFlag("normalize");
  parser->setFlag("quiet", 'q');
  parser->setOption("columns");
  parser->processCommandArgs(argc, argv);

  const char* output = lookup(*parser, 'o', "output_file");
  const bool toStandardOutput = output != nullptr && std::string_view(output) == "-";
  settings->quiet = parser->getFlag('q') || parser->getFlag("quiet");
  // Quiet takes precedence over the output choice. With "-" as the output name the messages move
  // to standard error, keeping them apart from the results.
  setChatter(settings->quiet        ? Chatter::kQuiet
             : toStandardOutput ? Chatter::kStandardError
                                : Chatter::kStandardOutput);
  printBanner();
  // An unknown option is passed over, but never silently: a misspelt option
  // would otherwise give a different run than the one asked for.
  for (const std::string& word : parser->unknownOptions()) {
    complain("Warning: unknown option " + word + " ignored");
  }

  // Tested before the required options, so a lone -h prints the usage text without a
  // missing-parameter error.
  if (parser->getFlag("help") || parser->getFlag('h') ||
      parser->getArgc() > 0) {
    parser->printUsage();
    return 1;
  }
  const char* input = lookup(*parser, 'i', "input_file");
  if (input == nullptr) {
    complain("***ERROR: Missing parameter: input file");
    parser->printUsage();
    return 1;
  }
  settings->inputFileName = input;

  settings->outputFileName = output != nullptr ? output : "sampling_results.txt";

  const char* delimiter = lookup(*parser, 'd', "field_delimiter");
  // Only the first byte is kept, so ";;" acts as ';'.
  settings->fieldDelimiter = delimiter != nullptr ? delimiter[0] : '\t';

  const char* sample = lookup(*parser, 's', "sample");
  if (sample == nullptr) {
    complain("***ERROR: Missing parameter: sample");
    parser->printUsage();
    return 1;
  }
  // One character that takes several bytes would be cut to its first byte,
  // which no line of a text file holds alone.
  if (delimiter != nullptr) {
    // A result of 0 lets the value through, including longer plain text; only a lone multi-byte
    // character is refused.
    if (const size_t bytes = soleMultiByteCharacter(delimiter)) {
      complain(std::string("Error: the field delimiter must be a single "
                           "byte, but \"") +
               delimiter + "\" is " + std::to_string(bytes) + " bytes (UTF-8)");
      return 1;
    }
  }
  settings->sampleCount = parseSampleCount(sample);

  settings->inputFile_has_headers =
      !(parser->getFlag('n') || parser->getFlag("noheaders"));

  // The detected CPU count is the default; the kMaxThreads limit applies only to a typed value.
  settings->threads = availableCpus();
  if (const char* threads = parser->getValue("threads")) {
    uint64_t n = 0;
    if (!parseWholeNumber(threads, &n) || n < 1 || n > kMaxThreads) {
      complain(std::string("Error: --threads takes a number of threads from 1 "
                           "to ") +
               std::to_string(kMaxThreads) + ", not \"" + threads + "\"");
      return 1;
    }
    settings->threads = static_cast<unsigned>(n);
  }
  if (const char* seed = parser->getValue("seed")) {
    uint64_t n = 0;
    // Parsing in 64 bits lets 4294967296 be seen as too large here instead of wrapping to seed 0
    // in the cast.
    if (!parseWholeNumber(seed, &n) || n > UINT32_MAX) {
      complain(std::string("Error: --seed takes a whole number from 0 to "
                           "4294967295, not \"") +
               seed + "\"");
      return 1;
    }
    settings->seed = static_cast<uint32_t>(n);
  }
  if (const char* replicates = parser->getValue("replicates")) {
    uint64_t n = 0;
    if (!parseWholeNumber(replicates, &n) || n < 1 || n > kMaxReplicates) {
      complain(std::string("Error: --replicates takes a whole number from 1 "
                           "to ") +
               std::to_string(kMaxReplicates) + ", not \"" + replicates +
               "\"");
      return 1;
    }
    settings->replicates = static_cast<uint32_t>(n);
    // Needs the seed settled above. n is 64 bits wide, so the sum cannot wrap: seed 4294967290
    // with 6 replicates ends at 4294967295 and passes, with 7 it is refused.
    if (settings->seed + (n - 1) > UINT32_MAX) {
      complain("Error: " + std::to_string(n) + " replicates from --seed " +
               std::to_string(settings->seed) +
               " would need seeds beyond 4294967295; give a smaller --seed");
      return 1;
    }
  }
  settings->withoutReplacement = parser->getFlag("without-replacement");
  settings->normalize = parser->getFlag("normalize");
  if (const char* columns = parser->getValue("columns")) {
    std::string err;
    // Must follow the header setting, which decides whether columns are given by name or by
    // number.
    if (!parseColumns(columns, settings->inputFile_has_headers,
                      &settings->columns, &err)) {
      complain(err);
      return 1;
    }
  }
  return 0;
}

}  // namespace wp2d
