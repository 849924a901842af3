// Locale-free conversion of the numbers that appear in input files and on
// the command line.
#ifndef WP2D_TEXT_H_
#define WP2D_TEXT_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace wp2d {

// Converts a probability field the way the reader defines it:
//   1. leading white space (space, \t, \n, \v, \f, \r) is skipped;
//   2. the longest run that can form a number is taken: an optional sign,
//      digits with at most one '.', then -- only once a digit was taken --
//      an optional 'e'/'E', an optional sign and digits;
//   3. a complete decimal number gives the correctly rounded double; a
//      magnitude beyond the largest finite double gives +-DBL_MAX, one below
//      the smallest normal double rounds to a subnormal or a signed zero;
//   4. an incomplete run ("", "+", ".", "5e", "1e+") gives 0;
//   5. whatever follows the run is ignored.
// Returns std::nullopt only when nothing but white space is present (the
// field yields no value). Independent of the process locale.
std::optional<double> parseProbability(std::string_view field);

// Reads a decimal integer the way formatted stream input does in the classic
// locale: skip leading white space, optional '+' or '-', digits up to the
// first non-digit. No digit gives 0; a value outside int32 saturates to
// INT32_MAX / INT32_MIN.
int32_t parseSampleCount(std::string_view text);

}  // namespace wp2d

#endif  // WP2D_TEXT_H_
