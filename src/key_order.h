// Putting the groups in the order of their dim1 keys.
#ifndef WP2D_KEY_ORDER_H_
#define WP2D_KEY_ORDER_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "big_array.h"
#include "group_index.h"
#include "parallel.h"

namespace wp2d {

// Unsigned byte-wise order of two byte strings; a prefix comes before its
// extensions.
bool bytesLess(std::string_view a, std::string_view b);

// The group numbers of `index` (after finish()) in ascending order of their
// keys under bytesLess. Every key is one group, so the order is total. Sorts
// in parallel on `pool`. With `keySizes`, sets (*keySizes)[r] to the length
// of the key of rank r, or to kLongKeySize for a key that long or longer
// (the index has its length): four bytes a key, not eight, where ten
// million keys are sorted at the run's peak of memory.
inline constexpr uint32_t kLongKeySize = UINT32_MAX;
BigArray<uint32_t> groupsInKeyOrder(const GroupIndex& index, WorkerPool* pool,
                                    BigArray<uint32_t>* keySizes = nullptr);

}  // namespace wp2d

#endif  // WP2D_KEY_ORDER_H_
