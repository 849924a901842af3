#include "text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
      // More than 19 significant digits, where the digits past the 19th
      // decide: exactly halfway between two doubles (ties to even), a hair
      // above and a hair below.
      {"9007199254740993.000000000000000000", 0x1p53},
      {"9007199254740993.0000000000000000001", 0x1.0000000000001p53},
      {"9007199254740992.9999999999999999999", 0x1p53},
      {"0.100000000000000012490009027033011079765856266021728515625",
       0x1.999999999999ap-4},
      {"0.1000000000000000124900090270330110797658562660217285156250000001",
       0x1.999999999999bp-4},
      {"0.1000000000000000124900090270330110797658562660217285156249999999",
       0x1.999999999999ap-4},
      {"0.012300000000000001036670749243739919620566070079803466796875",
       0x1.930be0ded288ep-7},
      {"0.0123000000000000010366707492437399196205660700798034667968749999999",
       0x1.930be0ded288dp-7},
      {"0.00000095367431640625010587911840678754238354031258495524525642395019"
       "531250000001",
       0x1.0000000000001p-20},
      {"-0.70000000000000001110223024625156540423631668090820312500000001",
       -0x1.6666666666667p-1},
      {"  0.7000000000000000111022302462515654042363166809082031249999999e0",
       0x1.6666666666666p-1},
      {"1234567890123456789012345678901234567890e-60", 1.2345678901234568e-21},
      {"12345678901234567890.5", 12345678901234567890.5},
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
      case 3:  // up to 56 significant digits (most past 19), the point anywhere
        if (i % 8 == 3) {
          s = std::to_string(next() % 1000000000) + "." +
              std::string(next() % 3, '0');
          for (uint64_t k = 2 + next() % 4; k > 0; --k) {
            s += std::to_string(100000000 + next() % 900000000);
          }
          s += "e" + std::to_string(static_cast<int>(next() % 50) - 40);
          break;
        }
        [[fallthrough]];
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

// A fixed-window field reader: the one in use, or its scalar form.
using FieldReader = bool (*)(const char* p, const char* end, double* out);

// Reads `field` after `window` bytes of `filler` with `read` and with its
// scalar form: both take it or neither, with the same value, and a field
// taken has parseProbability's value, left in *got. *taken says which.
void expectReadersAgree(FieldReader read, FieldReader scalar, int window,
                        char filler, const std::string& field, bool* taken,
                        double* got) {
  const std::string line = std::string(static_cast<size_t>(window), filler) +
                           field;
  const char* const end = line.data() + line.size();
  double fromScalar = -1;
  *got = -1;
  *taken = read(end - field.size(), end, got);
  ASSERT_EQ(*taken, scalar(end - field.size(), end, &fromScalar)) << field;
  if (!*taken) return;
  expectSameDouble(*got, fromScalar, field);
  const std::optional<double> general = parseProbability(field);
  ASSERT_TRUE(general.has_value()) << field;
  expectSameDouble(*general, *got, field);
}

// `read` on `field` with exactly the `window` bytes it may read before the
// field's end, in a buffer of their own (the sanitizer build checks every
// read): the same answer, `taken`, and the same value, `got`.
void expectReadsOnlyItsWindow(FieldReader read, int window,
                              const std::string& field, bool taken,
                              double got) {
  if (field.size() > static_cast<size_t>(window)) return;
  const auto tight = std::make_unique<char[]>(static_cast<size_t>(window));
  char* const tightEnd = tight.get() + window;
  std::fill(tight.get(), tightEnd, '\t');
  std::copy(field.begin(), field.end(), tightEnd - field.size());
  double again = -1;
  EXPECT_EQ(read(tightEnd - field.size(), tightEnd, &again), taken) << field;
  if (taken) expectSameDouble(got, again, field);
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
      // Values with a finite binary form, rounded from m / 5^f.
      {"0.5", true},
      {"0.75", true},
      {"0.0625\r", true},
      {"9.0000000000000000000625", false},  // whole part overflows
      {"0.0000000000000000000625", true},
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
    bool accepted = false;
    double got = -1;
    expectReadersAgree(parseFractionField,
                       decimal_fast::parseFractionFieldScalar, kFractionWindow,
                       'x', field, &accepted, &got);
    EXPECT_EQ(c.accepted, accepted) << field;
    expectReadsOnlyItsWindow(parseFractionField, kFractionWindow, field,
                             accepted, got);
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
    const int digits = 1 + static_cast<int>(next() % 22);
    const int style = static_cast<int>(next() % 4);
    for (int k = 0; k < digits; ++k) {
      char c = kDigits[next() % 10];
      if (style == 1 && k > 3) c = '0';
      if (style == 2 && k > 3) c = '9';
      field += c;
    }
    if (style == 3 && i % 2 == 0) field += '\r';
    bool taken = false;
    double got = 0;
    ASSERT_NO_FATAL_FAILURE(expectReadersAgree(
        parseFractionField, decimal_fast::parseFractionFieldScalar,
        kFractionWindow, '\t', field, &taken, &got));
    if (taken) ++accepted;
  }
  EXPECT_GT(accepted, 250000);
}

TEST(ParseFractionExponentField, AgreesWithTheGeneralConversionAndDeclinesOtherShapes) {
  struct Case {
    const char* field;
    bool accepted;
  };
  const Case cases[] = {
      {"6.132539231926233e-07", true},
      {"6.132539231926233e-07\r", true},
      {"1.5e3", true},
      {"1.5E+10", true},
      {"1.5e+0", true},
      {"0.0e5", true},
      {"9.9e-5", true},
      {"1.0000000000000002e-1", true},
      {"1.8446744073709551615e-3", true},
      {"1.8446744073709551616e-3", false},  // beyond 64 bits
      {"1.25e-300", false},                 // too far for exact scaling
      {"1.25e999", false},
      {"1.5e1234", false},  // four exponent digits
      {"1.5e-0007", false},
      {"1.5e", false},
      {"1.5e-", false},
      {"1.5-3", false},
      {"5e-7", false},
      {"1.e5", false},
      {".5e5", false},
      {"15e-3", false},
      {"1.5", false},  // no exponent: parseFractionField's
      {"1.5e3 ", false},
      {"1.5e3\r\r", false},
      {"1.5e--3", false},
      {"-1.5e3", false},
      {"1.x5e3", false},
      {"e-12", false},
  };
  for (const Case& c : cases) {
    const std::string field = c.field;
    bool accepted = false;
    double got = -1;
    expectReadersAgree(parseFractionExponentField,
                       decimal_fast::parseFractionExponentFieldScalar,
                       kFractionExponentWindow, 'x', field, &accepted, &got);
    EXPECT_EQ(c.accepted, accepted) << field;
    expectReadsOnlyItsWindow(parseFractionExponentField,
                             kFractionExponentWindow, field, accepted, got);
  }
  // Random mantissas of 1 to 22 fraction digits with exponents of -40 to
  // 40, some written with a sign or a capital E or two digits.
  uint64_t state = 314;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  const char* const kDigits = "0123456789";
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string field(1, kDigits[next() % 10]);
    field += '.';
    const int digits = 1 + static_cast<int>(next() % 22);
    for (int k = 0; k < digits; ++k) field += kDigits[next() % 10];
    field += next() % 4 == 0 ? 'E' : 'e';
    const int exponent = static_cast<int>(next() % 81) - 40;
    if (exponent >= 0 && next() % 2 == 0) field += '+';
    if (exponent < 0) field += '-';
    if (std::abs(exponent) < 10 && next() % 2 == 0) field += '0';
    field += std::to_string(std::abs(exponent));
    if (i % 7 == 0) field += '\r';
    bool taken = false;
    double got = 0;
    ASSERT_NO_FATAL_FAILURE(expectReadersAgree(
        parseFractionExponentField,
        decimal_fast::parseFractionExponentFieldScalar, kFractionExponentWindow,
        '\t', field, &taken, &got));
    if (taken) ++accepted;
  }
  EXPECT_GT(accepted, 100000);
}

// The reference conversion: glibc's strtod in the "C" locale is correctly
// rounded (the process never sets a locale here).
double referenceValue(const std::string& text) {
  return std::strtod(text.c_str(), nullptr);
}

// Finds a text's value the way the reader does: the fraction reader where
// the kFractionWindow bytes before the field's end lie in the buffer, then
// parseSimpleDecimal, then parseProbability. Every path a text can take at
// some position is checked against the reference on its own, and so is the
// combination.
void expectOneValueAtEveryOffset(const std::string& text, const char* filler,
                                 bool withCr) {
  const double want = referenceValue(text);
  const std::string field = withCr ? text + "\r" : text;
  const size_t fillerSize = std::strlen(filler);
  for (size_t offset = 0; offset <= kFractionWindow + 8; ++offset) {
    std::string buffer;
    for (size_t k = 0; k < offset; ++k) buffer += filler[k % fillerSize];
    buffer += field;
    buffer += '\n';
    const char* const base = buffer.data();
    const char* const p = base + offset;
    const char* const end = p + field.size();
    const std::string where =
        field + " at offset " + std::to_string(offset) + " after " + filler;
    double got = 0;
    bool answered = false;
    if (end - base >= kFractionWindow) {
      double sse = -1;
      double scalar = -1;
      const bool taken = parseFractionField(p, end, &sse);
      ASSERT_EQ(taken, decimal_fast::parseFractionFieldScalar(p, end, &scalar))
          << where;
      if (taken) {
        expectSameDouble(want, sse, where);
        expectSameDouble(want, scalar, where);
        got = sse;
        answered = true;
      }
    }
    if (end - base >= kFractionExponentWindow) {
      double sse = -1;
      double scalar = -1;
      const bool taken = parseFractionExponentField(p, end, &sse);
      ASSERT_EQ(taken, decimal_fast::parseFractionExponentFieldScalar(
                           p, end, &scalar))
          << where;
      if (taken) {
        expectSameDouble(want, sse, where);
        expectSameDouble(want, scalar, where);
        if (!answered) got = sse;
        answered = true;
      }
    }
    double simple = -1;
    if (parseSimpleDecimal(p, end, &simple)) {
      expectSameDouble(want, simple, where);
      if (!answered) got = simple;
      answered = true;
    }
    const std::optional<double> general =
        parseProbability(std::string_view(p, field.size()));
    ASSERT_TRUE(general.has_value()) << where;
    expectSameDouble(want, *general, where);
    if (!answered) got = *general;
    expectSameDouble(want, got, where);
  }
}

TEST(NumberReading, OneValuePerTextWhereverItLiesInTheBuffer) {
  // A text gets the same value at every position: in the first bytes of the
  // read buffer (where only parseSimpleDecimal and parseProbability apply)
  // and further on (where the fraction reader takes the usual shape), with
  // digits, blanks or a point in the bytes the fraction reader loads ahead
  // of the field.
  std::vector<std::string> texts = {
      "0.3980595000061041",  // two values once, by where it stood
      "0.8401877167634665966033935546875",
      "5.552e-17",
      "1.7976931348623157e308",
      "5e291",
      "0.1",
      "9.9",
      "0.30000000000000004",
      "1.0000000000000002",
      "0.18446744073709551615",
      "0.0000000000000000000001",
      "9007199254740993",
      "0.9999999999999999444888487687421729788184165954589843751",
      "6.132539231926233e-07",
      "1234567890123456789e-27",
      "1234567890123456789e27",
      "1.5E+10",
      "9.999999999999999e-12",
      "4.9406564584124654e-324",
  };
  uint64_t state = 2350;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  const char* const kDigits = "0123456789";
  for (int i = 0; i < 1500; ++i) {
    // 16 fraction digits, as round-trip printing gives them; then any
    // length up to 22 with a whole digit; then 19 digits and an exponent.
    std::string t = "0.";
    for (int k = 0; k < 16; ++k) t += kDigits[next() % 10];
    texts.push_back(t);
    t = std::string(1, kDigits[next() % 10]) + ".";
    const int digits = 1 + static_cast<int>(next() % 22);
    for (int k = 0; k < digits; ++k) t += kDigits[next() % 10];
    texts.push_back(t);
    t = std::string(1, kDigits[1 + next() % 9]);
    for (int k = 0; k < 18; ++k) t += kDigits[next() % 10];
    t += 'e';
    t += std::to_string(static_cast<int>(next() % 60) - 45);
    texts.push_back(t);
    // As round-trip printing writes small values: d.ddd and e-XX.
    t = std::string(1, kDigits[1 + next() % 9]) + ".";
    const int fraction = 1 + static_cast<int>(next() % 16);
    for (int k = 0; k < fraction; ++k) t += kDigits[next() % 10];
    const int exponent = 1 + static_cast<int>(next() % 30);
    t += exponent < 10 ? "e-0" : "e-";
    t += std::to_string(exponent);
    texts.push_back(t);
  }
  const char* const kFillers[] = {"g\tfirst\t", "9", "\t", "0.5"};
  for (const std::string& t : texts) {
    for (size_t k = 0; k < 4; ++k) {
      expectOneValueAtEveryOffset(t, kFillers[k], k % 2 == 1);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(DecimalFast, DigitLoadsPutTheFirstByteLowestOnEveryMachine) {
  EXPECT_EQ(decimal_fast::loadLittle8("12345678"), 0x3837363534333231ull);
  EXPECT_TRUE(decimal_fast::allDigits8(decimal_fast::loadLittle8("09876543")));
  EXPECT_FALSE(decimal_fast::allDigits8(decimal_fast::loadLittle8("0987654.")));
  EXPECT_FALSE(decimal_fast::allDigits8(decimal_fast::loadLittle8("/9876543")));
  EXPECT_FALSE(decimal_fast::allDigits8(decimal_fast::loadLittle8("0987654:")));
  EXPECT_EQ(decimal_fast::parse8(decimal_fast::loadLittle8("12345678")),
            12345678u);
  EXPECT_EQ(decimal_fast::parse8(decimal_fast::loadLittle8("00000009")), 9u);
  EXPECT_EQ(decimal_fast::parse8(decimal_fast::loadLittle8("90000000")),
            90000000u);
  const struct {
    const char* text;
    uint64_t start;  // the mantissa before
    uint64_t want;
    size_t taken;
  } cases[] = {
      {"", 7, 7, 0},
      {"x", 7, 7, 0},
      {"5", 7, 75, 1},
      {"1234567", 0, 1234567, 7},
      {"12345678", 0, 12345678, 8},
      {"123456789.5", 0, 123456789, 9},
      {"1234567890123456789", 0, 1234567890123456789u, 19},
      {"12345678e9", 3, 312345678, 8},
      {"18446744073709551615", 0, 18446744073709551615u, 20},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    uint64_t m = c.start;
    const char* const stop =
        decimal_fast::appendDigits(text.data(), text.data() + text.size(), &m);
    EXPECT_EQ(m, c.want) << text;
    EXPECT_EQ(static_cast<size_t>(stop - text.data()), c.taken) << text;
  }
}

TEST(DecimalFast, WideProductsAgreeWithThePortableForm) {
  const uint64_t kMax = ~uint64_t{0};
  const struct {
    uint64_t a, b, hi, lo;
  } cases[] = {
      {0, kMax, 0, 0},
      {1, kMax, 0, kMax},
      {kMax, kMax, kMax - 1, 1},
      {uint64_t{1} << 32, uint64_t{1} << 32, 1, 0},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0xFFFFFFFE00000001ull},
      {10000000000000000000ull, 7450580596923828125ull, 0x380D4BD8A8678C1Bull,
       0xB542C80DEB480000ull},
  };
  for (const auto& c : cases) {
    const decimal_fast::Uint128 p = decimal_fast::multiply64(c.a, c.b);
    const decimal_fast::Uint128 q = decimal_fast::multiply64Portable(c.a, c.b);
    EXPECT_EQ(p.hi, c.hi) << c.a << " * " << c.b;
    EXPECT_EQ(p.lo, c.lo) << c.a << " * " << c.b;
    EXPECT_EQ(q.hi, c.hi) << c.a << " * " << c.b;
    EXPECT_EQ(q.lo, c.lo) << c.a << " * " << c.b;
  }
  uint64_t state = 128;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state;
  };
  for (int i = 0; i < 100000; ++i) {
    const uint64_t a = next() >> (next() % 64);
    const uint64_t b = next() >> (next() % 64);
    const decimal_fast::Uint128 p = decimal_fast::multiply64(a, b);
    const decimal_fast::Uint128 q = decimal_fast::multiply64Portable(a, b);
    ASSERT_TRUE(p.hi == q.hi && p.lo == q.lo) << a << " * " << b;
  }
}

TEST(DecimalFast, ScalingIsCorrectlyRoundedForEveryMantissaAndExponent) {
  // scaleExactly against the reference for mantissas of every length and
  // every exponent it takes; only about one value in 2^73 may be declined.
  uint64_t state = 27;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state;
  };
  int declined = 0;
  auto check = [&declined](uint64_t m, int64_t e10) {
    const std::string text = std::to_string(m) + "e" + std::to_string(e10);
    double got = -1;
    if (!decimal_fast::scaleExactly(m, e10, &got)) {
      ++declined;
      return;
    }
    expectSameDouble(referenceValue(text), got, text);
  };
  for (int i = 0; i < 200000; ++i) {
    const uint64_t m = (next() >> (next() % 64)) | 1;
    check(m, static_cast<int64_t>(next() % 55) - 27);
  }
  // Exact values with one bit more than a double holds, so halfway between
  // two doubles (ties go to the even one), and their neighbours, reached
  // from both sides of the point: k is odd with 54 significant bits.
  constexpr uint64_t kTop = uint64_t{1} << 63;
  for (int e = 1; e <= 5; ++e) {
    const uint64_t pow5 = decimal_fast::kPow5U64[static_cast<size_t>(e)];
    for (uint64_t k = (uint64_t{1} << 53) + 1; k < (uint64_t{1} << 53) + 2001;
         k += 2) {
      if (k % pow5 == 0) {  // m * 10^e = k * 2^(e + s), m = k / 5^e * 2^s
        for (uint64_t m = k / pow5; m < kTop; m <<= 1) check(m, e);
      }
      if (k <= ~uint64_t{0} / pow5) {  // m / 10^e = k * 2^(s - e)
        for (uint64_t m = k * pow5;; m <<= 1) {
          check(m, -e);
          check(m - 1, -e);
          check(m + 1, -e);
          if (m >= kTop) break;
        }
      }
    }
  }
  for (int64_t e10 : {int64_t{-28}, int64_t{28}, int64_t{-400}}) {
    double unused = 0;
    EXPECT_FALSE(decimal_fast::scaleExactly(uint64_t{1} << 60, e10, &unused));
  }
  EXPECT_EQ(declined, 0);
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
