#include "text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wp2d {
namespace {

struct ProbCase {
  const char* text;
  std::optional<double> want;  // nullopt: the field yields no value
};

// Compares bit patterns, so -0.0 and 0.0 differ and rounding is exact.
void expectSameDouble(double want, double got, const std::string& input) {
  EXPECT_EQ(std::bit_cast<uint64_t>(want), std::bit_cast<uint64_t>(got))
      << "input \"" << input << "\": want " << want << " got " << got;
}

TEST(ParseProbability, ConversionTable) {
  constexpr double kMax = std::numeric_limits<double>::max();
  const ProbCase cases[] = {
      // Plain numbers and white space.
      {"0.5", 0.5},
      {"  0.25", 0.25},
      {"\t\n\v\f\r0.25", 0.25},
      {"1e-3", 0.001},
      {".5", 0.5},
      {"5.", 5.0},
      {"+4", 4.0},
      {"-0.1", -0.1},
      {"0.1", 0.1},
      {"1E2", 100.0},
      {"2.5e+1", 25.0},
      {"2.5e-1", 0.25},
      // Longest prefix: what follows the number is ignored.
      {"0.5\r", 0.5},
      {"0.5abc", 0.5},
      {"0,5", 0.0},
      {"1.2.3", 1.2},
      {"1e5e", 1e5},
      {"0x10", 0.0},
      {"12 34", 12.0},
      // Incomplete runs give 0.
      {"\"0.5\"", 0.0},
      {"5e", 0.0},
      {"1e+", 0.0},
      {"1e-", 0.0},
      {"1ex", 0.0},
      {"+", 0.0},
      {"-", 0.0},
      {".", 0.0},
      {"+.", 0.0},
      {"-.e5", 0.0},
      {"e5", 0.0},
      {"abc", 0.0},
      {"inf", 0.0},
      {"nan", 0.0},
      {"infinity", 0.0},
      // Nothing but white space yields no value at all.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\r", std::nullopt},
      // Signed zeros.
      {"0", 0.0},
      {"-0", -0.0},
      {"-0.000e5", -0.0},
      {"+0.0", 0.0},
      // Overflow saturates at the largest finite double, with its sign.
      {"1e999", kMax},
      {"-1e999", -kMax},
      {"1.7976931348623157e308", kMax},
      {"1.7976931348623158e308", kMax},  // still rounds down to DBL_MAX
      {"1.7976931348623159e308", kMax},  // would round to infinity
      {"123456789e99999999999999999999", kMax},
      {"0.000000001e318", kMax},
      // Underflow: correctly rounded subnormals, or zero with its sign.
      {"2.2250738585072014e-308", DBL_MIN},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"2.4703282292062328e-324", std::numeric_limits<double>::denorm_min()},
      {"2.4703282292062327e-324", 0.0},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.0000000001e-315", 0.0},
      {"1e-310", 1e-310},
      {"-3e-320", -3e-320},
      {"1e-99999999999999999999", 0.0},
      // 17 significant digits and beyond: correctly rounded.
      {"0.30000000000000004", 0.30000000000000004},
      {"0.1000000000000000055511151231257827", 0.1},
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1 ties to even
      {"9007199254740995", 9007199254740996.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"0.0000000000000000000000000000000000000001", 1e-40},
      {"1000000000000000000000000", 1e24},
      {"4.35679e-5", 4.35679e-5},
      {"00000000000000000000000000000.5", 0.5},
  };
  for (const ProbCase& c : cases) {
    const std::optional<double> got = parseProbability(c.text);
    ASSERT_EQ(c.want.has_value(), got.has_value())
        << "input \"" << c.text << "\"";
    if (got) expectSameDouble(*c.want, *got, c.text);
  }
}

TEST(ParseProbability, IgnoresTheProcessLocale) {
  // A locale with ',' as decimal point must not change anything; where no
  // such locale is installed the test still checks the "C" behaviour.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string saved = previous ? previous : "C";
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  EXPECT_EQ(parseProbability("0.5"), 0.5);
  EXPECT_EQ(parseProbability("0,5"), 0.0);
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(ParseProbability, AgreesWithStrtodOnManyDecimals) {
  // strtod in the "C" locale is correctly rounded on glibc; compare the fast
  // and slow paths with it on a deterministic spread of inputs.
  uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  for (int i = 0; i < 200000; ++i) {
    std::string s;
    switch (i % 4) {
      case 0:  // short decimals, any exponent
        s = std::to_string(next() % 100000) + "." + std::to_string(next()) +
            "e" + std::to_string(static_cast<int>(next() % 700) - 350);
        break;
      case 1:  // probabilities as shortest round-trip text prints them
        s = "0.0" + std::to_string(next() % 1000000000) +
            std::to_string(next() % 100000000);
        break;
      case 2:  // 19 significant digits with a small exponent
        s = std::to_string(1000000000 + next() % 9000000000) +
            std::to_string(100000000 + next() % 900000000) + "e" +
            std::to_string(static_cast<int>(next() % 60) - 45);
        break;
      default:
        s = std::to_string(next() % 100000) + "." + std::to_string(next());
    }
    const double want = std::strtod(s.c_str(), nullptr);
    const std::optional<double> got = parseProbability(s);
    ASSERT_TRUE(got.has_value());
    if (std::isinf(want)) {
      EXPECT_EQ(*got, std::numeric_limits<double>::max()) << s;
    } else {
      expectSameDouble(want, *got, s);
    }
  }
}

TEST(ParseSimpleDecimal, AgreesWithTheGeneralConversionWhereverItAnswers) {
  std::vector<std::string> fields = {"0.5",
                                     "5.",
                                     ".5",
                                     "0",
                                     "00.000",
                                     "1e-3",
                                     "1E+2",
                                     "2.5e1",
                                     "5e",
                                     "5e+",
                                     "1e999999",
                                     "1e-400",
                                     "123456789012345678",
                                     "1234567890123456789",
                                     "12345678901234567890",
                                     "0.013265269572708599",
                                     "6.132539231926233e-07",
                                     "0.30000000000000004",
                                     "9007199254740993",
                                     "0.5\r",
                                     "0.5abc",
                                     ".",
                                     "..5",
                                     "1.2.3",
                                     "0x10",
                                     "",
                                     "e5",
                                     "+1",
                                     " 1",
                                     "4.9406564584124654e-324",
                                     "1.7976931348623157e308",
                                     "2.2250738585072011e-308",
                                     "7e22",
                                     "7e23",
                                     "9999999999999999999e-27",
                                     "1e000007"};
  uint64_t state = 4242;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  for (int i = 0; i < 100000; ++i) {
    // At most 19 digits and exponents the fast path takes.
    std::string f = std::to_string(next() % 1000) + "." +
                    std::to_string(next() % 100000000) +
                    std::to_string(next() % 100000000);
    if (i % 2 == 0) {
      f += (i % 4 == 0 ? "e-" : "e") + std::to_string(next() % 10);
    }
    fields.push_back(f);
  }
  int answered = 0;
  for (const std::string& f : fields) {
    double fast = 0;
    if (!parseSimpleDecimal(f.data(), f.data() + f.size(), &fast)) continue;
    ++answered;
    const std::optional<double> general = parseProbability(f);
    ASSERT_TRUE(general.has_value()) << f;
    expectSameDouble(*general, fast, f);
  }
  EXPECT_GT(answered, 95000);
}

TEST(ParseFractionField, AgreesWithTheGeneralConversionAndDeclinesOtherShapes) {
  // Fields are placed after a run of filler, as they stand at the end of a
  // line, so the bytes read ahead of them are text too. The scalar form
  // (used where no SSE2 is available) must agree with the one in use.
  struct Case {
    const char* field;
    bool accepted;
  };
  const Case cases[] = {
      {"0.1", true},
      {"0.1\r", true},
      {"9.9", true},
      // Exactly representable values are left to the other conversions.
      {"0.5", false},
      {"0.75", false},
      {"0.0625\r", false},
      {"0.0", true},
      {"0.0000000000000000000000", true},  // 22 digits of 0
      {"0.0008071903191237917", true},
      {"0.016346809484619626", true},
      {"0.30000000000000004", true},
      {"1.0000000000000002", true},
      {"0.1234567890123456789012", false},  // a mantissa beyond 64 bits
      {"0.18446744073709551615", true},     // 2^64 - 1
      {"0.18446744073709551616", false},    // 2^64
      {"1.8446744073709551615", true},
      {"1.8446744073709551616", false},
      {"9.9999999999999999999", false},  // whole part overflows
      {"0.99999999999999999999", false},
      {"0.00000000000000000000001", false},  // 23 digits
      {"0.", false},
      {".5", false},
      {"05", false},
      {"10.5", false},
      {"-0.5", false},
      {" 0.5", false},
      {"0.5e3", false},
      {"0.5 ", false},
      {"0.5\r\r", false},
      {"0,5", false},
      {"0.5.", false},
  };
  for (const Case& c : cases) {
    const std::string field = c.field;
    const std::string line = std::string(kFractionWindow, 'x') + field;
    const char* const end = line.data() + line.size();
    double got = -1;
    const bool accepted = parseFractionField(end - field.size(), end, &got);
    EXPECT_EQ(c.accepted, accepted) << field;
    double scalar = -1;
    EXPECT_EQ(accepted, text_internal::parseFractionFieldScalar(
                            end - field.size(), end, &scalar))
        << field;
    if (accepted) expectSameDouble(got, scalar, field);
    if (accepted) {
      const std::optional<double> general = parseProbability(field);
      ASSERT_TRUE(general.has_value()) << field;
      expectSameDouble(*general, got, field);
    }
    // With exactly the bytes it may read before the field's end, in a
    // buffer of their own (the sanitizer build checks every read).
    if (field.size() <= static_cast<size_t>(kFractionWindow)) {
      const auto tight = std::make_unique<char[]>(kFractionWindow);
      char* const tightEnd = tight.get() + kFractionWindow;
      std::fill(tight.get(), tightEnd, '\t');
      std::copy(field.begin(), field.end(), tightEnd - field.size());
      double again = -1;
      EXPECT_EQ(parseFractionField(tightEnd - field.size(), tightEnd, &again),
                accepted)
          << field;
      if (accepted) expectSameDouble(got, again, field);
    }
  }
  uint64_t state = 99;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  const char* const kDigits = "0123456789";
  int accepted = 0;
  for (int i = 0; i < 300000; ++i) {
    // A whole digit, then 1 to 22 fraction digits: mostly random, some with
    // runs of 0s or 9s that land on or near rounding boundaries.
    std::string field(1, kDigits[next() % 10 < 8 ? 0 : next() % 10]);
    field += '.';
    const size_t digits = 1 + next() % 22;
    const int style = static_cast<int>(next() % 4);
    for (size_t k = 0; k < digits; ++k) {
      char c = kDigits[next() % 10];
      if (style == 1 && k > 3) c = '0';
      if (style == 2 && k > 3) c = '9';
      field += c;
    }
    if (style == 3 && i % 2 == 0) field += '\r';
    const std::string line = std::string(kFractionWindow, '\t') + field;
    const char* const end = line.data() + line.size();
    double got = 0;
    double scalar = 0;
    const bool taken = parseFractionField(end - field.size(), end, &got);
    ASSERT_EQ(taken, text_internal::parseFractionFieldScalar(end - field.size(),
                                                             end, &scalar))
        << field;
    if (!taken) continue;
    expectSameDouble(got, scalar, field);
    ++accepted;
    const std::optional<double> general = parseProbability(field);
    ASSERT_TRUE(general.has_value()) << field;
    expectSameDouble(*general, got, field);
  }
  EXPECT_GT(accepted, 250000);
}

TEST(ParseSampleCount, ValueTable) {
  const struct {
    const char* text;
    int32_t want;
  } cases[] = {
      {"abc", 0},
      {"12abc", 12},
      {" 7", 7},
      {"+4", 4},
      {"-3", -3},
      {"3.9", 3},
      {"0x10", 0},
      {"99999999999", 2147483647},
      {"-99999999999", -2147483648},
      {"", 0},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"-2147483648", -2147483648},
      {"-2147483649", -2147483648},
      {"+", 0},
      {"-", 0},
      {"- 3", 0},
      {"\t\n 10", 10},
      {"007", 7},
      {"0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSampleCount(c.text), c.want) << "value \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace wp2d
