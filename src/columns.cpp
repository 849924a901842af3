/*
 * Turns the value of --columns into three 0-based field indexes, in one stage or two.
 * parseColumns() splits the text and keeps the three parts; without a header line it also turns
 * them into indexes at once. With a header line the indexes stay at their defaults until
 * resolveColumns() has looked the names up, so last() is meaningful only after that.
 */
#include "columns.h"

#include <algorithm>

namespace wp2d {

size_t ColumnChoice::last() const {
  return std::max({index[0], index[1], index[2]});
}

bool parseColumns(std::string_view value, bool hasHeader, ColumnChoice* out,
                  std::string* err) {
  std::vector<std::string_view> parts;
  // Empty parts are kept so that they can be refused below: "a,,b" gives three parts, the middle
  // one empty, and "" gives one.
  for (size_t start = 0;;) {
    const size_t comma = value.find(',', start);
    parts.push_back(value.substr(start, comma == std::string_view::npos
                                            ? std::string_view::npos
                                            : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  const bool threeParts =
      parts.size() == 3 &&
      std::none_of(parts.begin(), parts.end(),
                   [](std::string_view p) { return p.empty(); });
  if (!threeParts) {
    *err = "Error: --columns takes three columns separated by commas (first "
           "dimension, second dimension, probability), not \"" +
           std::string(value) + "\"";
    return false;
  }
  out->set = true;
  out->byName = hasHeader;
  for (size_t i = 0; i < 3; ++i) {
    out->names[i] = std::string(parts[i]);
    if (hasHeader) continue;
    size_t n = 0;
    bool number = true;
    for (const char c : parts[i]) {
      // Testing n before it grows bounds it: 100000000 may take one more digit, giving at most
      // 1000000009, which fits even a 32-bit size_t.
      if (c < '0' || c > '9' || n > 100000000) {
        number = false;
        break;
      }
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    // Zero is refused because n - 1 would wrap around.
    if (!number || n == 0) {
      *err = "Error: without a header line (-n true) --columns takes column "
             "numbers from 1, not \"" +
             std::string(parts[i]) + "\"";
      return false;
    }
    out->index[i] = n - 1;
  }
  return true;
}

bool resolveColumns(const std::vector<std::string>& header,
                    const std::string& fileName, ColumnChoice* choice,
                    std::string* err) {
  for (size_t i = 0; i < 3; ++i) {
    // The match is exact, case and spaces included.
    const auto it =
        std::find(header.begin(), header.end(), choice->names[i]);
    if (it == header.end()) {
      std::string names;
      for (const std::string& h : header) {
        names += names.empty() ? "" : ", ";
        names += "\"" + h + "\"";
      }
      *err = "Error: " + fileName + " has no column named \"" +
             choice->names[i] + "\"; its header line names " +
             (names.empty() ? std::string("no column") : names);
      return false;
    }
    choice->index[i] = static_cast<size_t>(it - header.begin());
  }
  return true;
}

}  // namespace wp2d
