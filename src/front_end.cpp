#include "front_end.h"

#include <memory>
#include <string>

#include "console.h"
#include "option_parser.h"
#include "text.h"

namespace wp2d {
namespace {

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

// Value of an option: by character first, then by long name.
const char* lookup(OptionParser& parser, char c, const char* name) {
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

int resolveSettings(int argc, char** argv, Settings* settings) {
  auto parser = std::make_unique<OptionParser>();
  for (const char* line : kUsage) parser->addUsage(line);
  parser->setFlag("help", 'h');
  parser->setOption("input_file", 'i');
  parser->setOption("output_file", 'o');
  parser->setOption("field_delimiter", 'd');
  parser->setOption("sample", 's');
  parser->setOption("noheaders", 'n');
  parser->processCommandArgs(argc, argv);
  // An unknown option is passed over, but never silently: a misspelt option
  // would otherwise give a different run than the one asked for.
  for (const std::string& word : parser->unknownOptions()) {
    complain("Warning: unknown option " + word + " ignored");
  }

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

  const char* output = lookup(*parser, 'o', "output_file");
  settings->outputFileName = output != nullptr ? output : "sampling_results.txt";

  const char* delimiter = lookup(*parser, 'd', "field_delimiter");
  settings->fieldDelimiter = delimiter != nullptr ? delimiter[0] : '\t';

  const char* sample = lookup(*parser, 's', "sample");
  if (sample == nullptr) {
    complain("***ERROR: Missing parameter: sample");
    parser->printUsage();
    return 1;
  }
  settings->sampleCount = parseSampleCount(sample);

  settings->inputFile_has_headers =
      !(parser->getFlag('n') || parser->getFlag("noheaders"));
  return 0;
}

}  // namespace wp2d
