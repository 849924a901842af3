// --columns: which fields of a line are dim1, dim2 and the probability.
#ifndef WP2D_COLUMNS_H_
#define WP2D_COLUMNS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wp2d {

// The fields chosen for dim1, dim2 and the probability, in that order: by
// header name, or by number when the input has no header line. Without
// --columns (`set` false) the usual rule holds: fields 1 and 2, and the
// probability from field 3 on.
struct ColumnChoice {
  bool set = false;
  bool byName = false;
  std::string names[3];
  size_t index[3] = {0, 1, 2};  // 0-based, once known

  // The largest index chosen.
  size_t last() const;
};

// Reads the value of --columns: three names, or with !hasHeader three
// numbers from 1, separated by commas. Returns false with *err, one line,
// when the value is not that.
bool parseColumns(std::string_view value, bool hasHeader, ColumnChoice* out,
                  std::string* err);

// Finds the chosen names among the header's fields (the first field of
// that name wins). Returns false with *err, one line naming `fileName` and
// listing the header's names, when one is missing.
bool resolveColumns(const std::vector<std::string>& header,
                    const std::string& fileName, ColumnChoice* choice,
                    std::string* err);

}  // namespace wp2d

#endif  // WP2D_COLUMNS_H_
