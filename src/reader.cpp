#include "reader.h"

#include <cstring>

#include "text.h"

namespace wp2d {
namespace {

uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

__extension__ typedef unsigned __int128 Uint128;

uint64_t mix(uint64_t a, uint64_t b) {
  const Uint128 product = static_cast<Uint128>(a) * (b ^ 0x9E3779B97F4A7C15ull);
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

uint64_t hashBytes(const char* p, size_t n) {
  uint64_t h = 0xA0761D6478BD642Full ^ n;
  while (n >= 8) {
    h = mix(h ^ load64(p), 0xE7037ED1A0B428DBull);
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    h = mix(h ^ tail, 0x8EBC6AF09C88C6E3ull);
  }
  return mix(h, 0x589965CC75374CC3ull);
}

// Maps dim1 texts to group numbers: open addressing over a power-of-two
// table kept at most half full. Keys are not copied; a group's key is its
// dim1 field in the text.
class GroupIndex {
 public:
  GroupIndex() : slots_(kInitialSlots, Slot{0, 0}), mask_(kInitialSlots - 1) {}

  // Returns the group of `key`, appending a new group to *groups if needed.
  uint32_t findOrAdd(const char* base, const char* key, size_t size,
                     std::vector<databydim1>* groups) {
    const uint64_t h = hashBytes(key, size);
    const uint32_t tag = static_cast<uint32_t>(h >> 32) | 1u;
    size_t i = static_cast<size_t>(h) & mask_;
    for (;;) {
      const Slot& slot = slots_[i];
      if (slot.tag == 0) break;
      if (slot.tag == tag) {
        const databydim1& g = (*groups)[slot.group];
        if (g.dim1Size == size &&
            std::memcmp(base + g.dim1, key, size) == 0) {
          return slot.group;
        }
      }
      i = (i + 1) & mask_;
    }
    const auto group = static_cast<uint32_t>(groups->size());
    groups->push_back(
        databydim1{static_cast<uint64_t>(key - base), size, 0, 0, 0.0});
    hashes_.push_back(h);
    slots_[i] = Slot{tag, group};
    if (hashes_.size() * 2 > slots_.size()) grow();
    return group;
  }

 private:
  static constexpr size_t kInitialSlots = 1024;

  struct Slot {
    uint32_t tag;  // high half of the hash, never 0; 0 marks an empty slot
    uint32_t group;
  };

  void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{0, 0});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.tag == 0) continue;
      size_t i = static_cast<size_t>(hashes_[s.group]) & mask_;
      while (slots_[i].tag != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::vector<uint64_t> hashes_;  // per group
  size_t mask_;
};

std::string describeDelimiter(char d) {
  switch (d) {
    case '\t':
      return "tab";
    case ' ':
      return "space";
    case '\0':
      return "the NUL byte (an empty -d value)";
    default:
      break;
  }
  const auto u = static_cast<unsigned char>(d);
  if (u > 32 && u < 127) return std::string("'") + d + "'";
  static const char kHex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kHex[u >> 4] + kHex[u & 15];
}

std::string linePrefix(std::string_view fileName, uint64_t line) {
  std::string s = "Error: ";
  s.append(fileName);
  s += ", line ";
  s += std::to_string(line);
  s += ": ";
  return s;
}

const char* findByte(const char* p, const char* end, char c) {
  const void* hit = std::memchr(p, c, static_cast<size_t>(end - p));
  return hit == nullptr ? end : static_cast<const char*>(hit);
}

}  // namespace

bool readRecords(std::string_view text, const ReadOptions& options,
                 std::string_view fileName, ReadResult* out,
                 std::string* err) {
  const char* const base = text.data();
  const char* const end = base + text.size();
  const char delim = options.fieldDelimiter;
  const char* p = base;
  uint64_t lineNo = 0;

  if (options.hasHeader && p < end) {
    const char* eol = findByte(p, end, '\n');
    ++lineNo;
    // Field 0 always exists on a non-empty line; field 1 exists when a
    // delimiter follows field 0 and is not the line's last byte.
    if (eol > p) {
      const char* d1 = findByte(p, eol, delim);
      out->dim1Header = std::string_view(p, static_cast<size_t>(d1 - p));
      if (d1 < eol && d1 + 1 < eol) {
        const char* d2 = findByte(d1 + 1, eol, delim);
        out->dim2Header =
            std::string_view(d1 + 1, static_cast<size_t>(d2 - d1 - 1));
      }
    }
    p = eol < end ? eol + 1 : end;
  }

  // Sizing from the text keeps reallocation rare without overcommitting.
  out->rows.reserve(text.size() / 32 + 16);

  GroupIndex index;
  const char* prevKey = nullptr;
  size_t prevSize = 0;
  uint32_t prevGroup = 0;
  bool haveGroup = false;

  while (p < end) {
    const char* const eol = findByte(p, end, '\n');
    ++lineNo;
    const char* const line = p;
    p = eol < end ? eol + 1 : end;

    if (eol == line || (eol - line == 1 && *line == '\r')) continue;

    const char* const d1 = findByte(line, eol, delim);
    if (d1 == eol || d1 + 1 == eol) {
      *err = linePrefix(fileName, lineNo) +
             "found 1 field, but a data line needs 3 (first dimension, "
             "second dimension, probability); the field delimiter is " +
             describeDelimiter(delim) +
             ": if the file uses another, give it with -d";
      return false;
    }
    const char* const d2 = findByte(d1 + 1, eol, delim);
    if (d2 == eol || d2 + 1 == eol) {
      *err = linePrefix(fileName, lineNo) +
             "found 2 fields, but a data line needs 3 (first dimension, "
             "second dimension, probability)";
      return false;
    }

    // Fields from index 2 on: the last one that yields a number decides.
    bool haveProb = false;
    double prob = 0.0;
    const char* q = d2 + 1;
    for (;;) {
      const char* const fe = findByte(q, eol, delim);
      if (const auto v = parseProbability(
              std::string_view(q, static_cast<size_t>(fe - q)))) {
        prob = *v;
        haveProb = true;
      }
      if (fe == eol || fe + 1 == eol) break;
      q = fe + 1;
    }
    if (!haveProb) {
      *err = linePrefix(fileName, lineNo) +
             "no probability: no field from the third on holds a number";
      return false;
    }

    const auto keySize = static_cast<size_t>(d1 - line);
    uint32_t group;
    if (haveGroup && keySize == prevSize &&
        std::memcmp(line, prevKey, keySize) == 0) {
      group = prevGroup;
    } else {
      group = index.findOrAdd(base, line, keySize, &out->groups);
      if (!haveGroup || group != prevGroup) {
        out->runs.push_back(RowRun{group, out->rows.size()});
      }
      prevKey = line;
      prevSize = keySize;
      prevGroup = group;
      haveGroup = true;
    }
    ++out->groups[group].count;
    out->rows.push_back(idata{prob, static_cast<uint64_t>(d1 + 1 - base)});
  }
  return true;
}

}  // namespace wp2d
