// Fuzz target: OptionParser's command-line parser over argument vectors built
// from the input, under every setting the parser has, followed by reading
// back every value, flag and positional argument.
//
// Input layout: 8 setting bytes, then the words of the argument vector
// separated by NUL bytes (argv[0] is a fixed program name).
//   byte 0  bit 0 noPOSIX before declaring, bit 1 noPOSIX after declaring,
//           bit 2 verbose, bit 3 automatic usage, bit 4 create the value
//           store half-way through the declarations, bit 5 hand the vector
//           over with useCommandArgs first, bit 6 parse twice, bit 7 declare
//           nothing
//   byte 1  prefix character (bits 0-2): - + / 0 = NUL space byte4
//   byte 2  long prefix (bits 0-2): "--" "-" "" "++" "+-" "==" byte4 byte5,
//           byte5 alone
//   byte 3  positional limit: bits 6-7 pick none, 0, bits 0-5, or a negative
//   byte 4, byte 5  raw characters for the settings above
//   byte 6  constructor capacities
//   byte 7  extra declarations: bit 0 the first word as an option name,
//           bit 1 the first word as a flag name, bit 2 byte4 as an option
//           character, bit 3 byte5 as a flag character
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "null_output.h"
#include "option_parser.h"

namespace {

using wp2d::OptionParser;

struct Declaration {
  int kind;
  const char* name;  // may be null: kept, never matched
  bool hasName;
  char c;
  bool hasChar;
};

// Every kind, with names and characters alone and together, the character
// '0', duplicate names and characters across kinds, a one-character name, an
// empty name, names holding '=' or the prefix, and a null name.
const Declaration kDeclarations[] = {
    {OptionParser::CommonOption, "input", true, 'i', true},
    {OptionParser::CommandOption, "out", true, 'o', true},
    {OptionParser::FileOption, "rc", true, 'r', true},
    {OptionParser::CommonFlag, "help", true, 'h', true},
    {OptionParser::CommandFlag, "verbose", true, 'v', true},
    {OptionParser::FileFlag, "quiet", true, 'q', true},
    {OptionParser::CommonOption, "zero", true, '0', true},
    {OptionParser::CommonOption, "name", true, 0, false},
    {OptionParser::CommandFlag, "x", true, 0, false},
    {OptionParser::CommandOption, "", true, 0, false},
    {OptionParser::CommandOption, "a=b", true, 0, false},
    {OptionParser::CommonFlag, "-", true, 0, false},
    {OptionParser::FileOption, "file-only", true, 0, false},
    {OptionParser::CommandOption, nullptr, false, 's', true},
    {OptionParser::CommonFlag, nullptr, false, 'f', true},
    {OptionParser::FileOption, nullptr, false, 'F', true},
    {OptionParser::CommandFlag, nullptr, false, '=', true},
    {OptionParser::CommonOption, nullptr, false, ' ', true},
    {OptionParser::CommonFlag, nullptr, false, '-', true},
    {OptionParser::CommonOption, nullptr, false, '\xff', true},
    {OptionParser::FileFlag, nullptr, false, 'Q', true},
    {OptionParser::CommandFlag, "input", true, 'I', true},
    {OptionParser::CommonOption, "help", true, 'h', true},
    {OptionParser::FileFlag, "out", true, 'o', true},
    {OptionParser::CommandOption, "dup", true, 'i', true},
    {OptionParser::CommonOption, nullptr, true, 'n', true},
};

constexpr const char* kUsage[] = {"Usage: fuzz [options] words", nullptr,
                                  "  -i --input VALUE", ""};

void declare(OptionParser* p, const Declaration& d) {
  using Setter2 = void (OptionParser::*)(const char*, char);
  using SetterName = void (OptionParser::*)(const char*);
  using SetterChar = void (OptionParser::*)(char);
  struct Setters {
    Setter2 both;
    SetterName name;
    SetterChar c;
  };
  static const Setters kSetters[] = {
      {&OptionParser::setOption, &OptionParser::setOption,
       &OptionParser::setOption},
      {&OptionParser::setCommandOption, &OptionParser::setCommandOption,
       &OptionParser::setCommandOption},
      {&OptionParser::setFileOption, &OptionParser::setFileOption,
       &OptionParser::setFileOption},
      {&OptionParser::setFlag, &OptionParser::setFlag, &OptionParser::setFlag},
      {&OptionParser::setCommandFlag, &OptionParser::setCommandFlag,
       &OptionParser::setCommandFlag},
      {&OptionParser::setFileFlag, &OptionParser::setFileFlag,
       &OptionParser::setFileFlag},
  };
  const Setters& s = kSetters[d.kind - 1];
  if (d.hasName && d.hasChar) {
    (p->*s.both)(d.name, d.c);
  } else if (d.hasName) {
    (p->*s.name)(d.name);
  } else {
    (p->*s.c)(d.c);
  }
}

bool takesCommandLine(int kind) {
  return kind == OptionParser::CommonOption ||
         kind == OptionParser::CommandOption ||
         kind == OptionParser::CommonFlag || kind == OptionParser::CommandFlag;
}

// One lookup key as the parser's tables hold it.
struct Key {
  bool isName;
  const char* name;
  char c;
  int kind;
  int slot;
};

// The argument vector: every word in its own exact-size heap block and argv
// with exactly argc entries, so any read past either is caught.
class ArgVector {
 public:
  explicit ArgVector(std::string_view body) {
    add("fuzz");
    if (body.empty()) return;
    size_t start = 0;
    for (;;) {
      const size_t nul = body.find('\0', start);
      add(body.substr(start, nul == std::string_view::npos ? body.size() - start
                                                           : nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() {
    if (!argv_) {
      argv_ = std::make_unique<char*[]>(words_.size());
      for (size_t i = 0; i < words_.size(); ++i) argv_[i] = words_[i].get();
    }
    return argv_.get();
  }
  const char* word(int i) const { return words_[i].get(); }
  size_t size(int i) const { return sizes_[i]; }

  // The index, from `from` on, of the word that starts at p, or -1.
  int indexFrom(const char* p, int from) const {
    for (size_t i = from; i < words_.size(); ++i) {
      if (words_[i].get() == p) return static_cast<int>(i);
    }
    return -1;
  }
  bool pointsInto(const char* p) const {
    for (size_t i = 0; i < words_.size(); ++i) {
      const char* w = words_[i].get();
      if (p >= w && p <= w + sizes_[i]) return true;
    }
    return false;
  }
  // Whether text is the tail of a word from argv[1] on.
  bool isSuffixOfAWord(const char* text) const {
    const size_t n = std::strlen(text);
    for (size_t i = 1; i < words_.size(); ++i) {
      const size_t len = sizes_[i];  // words hold no NUL
      if (len >= n && std::memcmp(words_[i].get() + len - n, text, n) == 0) {
        return true;
      }
    }
    return false;
  }

 private:
  void add(std::string_view w) {
    auto copy = std::make_unique<char[]>(w.size() + 1);
    if (!w.empty()) std::memcpy(copy.get(), w.data(), w.size());
    copy[w.size()] = '\0';
    words_.push_back(std::move(copy));
    sizes_.push_back(w.size());
  }

  std::vector<std::unique_ptr<char[]>> words_;
  std::vector<size_t> sizes_;
  std::unique_ptr<char*[]> argv_;
};

// A text of exactly the given characters plus NUL, in its own heap block.
std::unique_ptr<char[]> heapText(std::string_view text) {
  auto copy = std::make_unique<char[]>(text.size() + 1);
  if (!text.empty()) std::memcpy(copy.get(), text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

std::unique_ptr<OptionParser> makeParser(uint8_t b) {
  switch (b & 3) {
    case 0:
      return std::make_unique<OptionParser>();
    case 1:
      return std::make_unique<OptionParser>(static_cast<int>(b >> 2) - 8);
    default:
      return std::make_unique<OptionParser>(static_cast<int>((b >> 2) & 7) - 2,
                                            static_cast<int>(b >> 5) - 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wp2d_fuzz::discardStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kSettingBytes = 8;
  uint8_t b[kSettingBytes] = {};
  if (size > 0)
    std::memcpy(b, data, size < kSettingBytes ? size : kSettingBytes);
  const std::string_view body =
      size > kSettingBytes
          ? std::string_view(
                reinterpret_cast<const char*>(data) + kSettingBytes,
                size - kSettingBytes)
          : std::string_view();

  const bool noPosixFirst = b[0] & 1;
  const bool noPosixLater = b[0] & 2;
  const bool declareNothing = b[0] & 128;
  const char raw4 = static_cast<char>(b[4]);
  const char raw5 = static_cast<char>(b[5]);

  ArgVector args(body);
  // Declared names are borrowed: this copy outlives the parser.
  const auto firstWord = heapText(args.argc() > 1 ? args.word(1) : "w");

  const char kPrefixChars[8] = {'-', '+', '/', '0', '=', '\0', ' ', raw4};
  const char prefixChar = kPrefixChars[b[1] & 7];
  std::unique_ptr<char[]> longPrefix;
  const std::string_view kLongPrefixes[6] = {"--", "-", "", "++", "+-", "=="};
  if ((b[2] & 7) < 6) {
    longPrefix = heapText(kLongPrefixes[b[2] & 7]);
  } else if ((b[2] & 7) == 6) {
    const char two[2] = {raw4, raw5};
    longPrefix = heapText(std::string_view(two, 2));
  } else {
    longPrefix = heapText(std::string_view(&raw5, 1));
  }
  // What the parser keeps: at most two characters, up to the first NUL.
  char kept[2] = {longPrefix[0], longPrefix[0] ? longPrefix[1] : '\0'};

  std::optional<int> limit;
  switch (b[3] >> 6) {
    case 1:
      limit = 0;
      break;
    case 2:
      limit = b[3] & 63;
      break;
    case 3:
      limit = (b[3] & 63) == 63 ? INT_MIN : -(b[3] & 63) - 1;
      break;
    default:
      break;
  }

  auto parser = makeParser(b[6]);
  OptionParser& opt = *parser;
  for (const char* line : kUsage) opt.addUsage(line);
  if (b[0] & 4) opt.setVerbose();
  opt.autoUsagePrint(b[0] & 8);
  opt.setCommandPrefixChar(prefixChar);
  opt.setCommandLongPrefix(longPrefix.get());
  if (noPosixFirst) opt.noPOSIX();

  std::vector<Declaration> declarations;
  if (!declareNothing) {
    declarations.assign(std::begin(kDeclarations), std::end(kDeclarations));
    if (b[7] & 1) {
      declarations.push_back(
          {OptionParser::CommonOption, firstWord.get(), true, 0, false});
    }
    if (b[7] & 2) {
      declarations.push_back(
          {OptionParser::CommandFlag, firstWord.get(), true, 0, false});
    }
    if (b[7] & 4) {
      declarations.push_back(
          {OptionParser::CommandOption, nullptr, false, raw4, true});
    }
    if (b[7] & 8) {
      declarations.push_back(
          {OptionParser::CommandFlag, nullptr, false, raw5, true});
    }
  }
  std::vector<Key> keys;
  const bool posixDeclared = !noPosixFirst;
  for (size_t i = 0; i < declarations.size(); ++i) {
    const Declaration& d = declarations[i];
    declare(parser.get(), d);
    const int slot = static_cast<int>(i);
    if (d.hasName) keys.push_back({true, d.name, 0, d.kind, slot});
    if (d.hasChar && posixDeclared)
      keys.push_back({false, nullptr, d.c, d.kind, slot});
    if ((b[0] & 16) && i == declarations.size() / 2) {
      FUZZ_CHECK(opt.processOptions());
    }
  }
  if (noPosixLater) opt.noPOSIX();
  FUZZ_CHECK(opt.POSIX() == !(noPosixFirst || noPosixLater));
  FUZZ_CHECK(opt.slotCount() == static_cast<int>(declarations.size()));

  // Parse.
  const auto parse = [&] {
    if (b[0] & 32) {
      opt.useCommandArgs(args.argc(), args.argv());
      FUZZ_CHECK(opt.CommandSet());
      FUZZ_CHECK(opt.hasOptions() == (args.argc() > 1));
      if (limit) {
        opt.processCommandArgs(*limit);
      } else {
        opt.processCommandArgs();
      }
    } else if (limit) {
      opt.processCommandArgs(args.argc(), args.argv(), *limit);
    } else {
      opt.processCommandArgs(args.argc(), args.argv());
    }
  };
  parse();

  // Positional arguments: words of the vector, in order, none of them taken
  // as an option or a value.
  const int count = opt.getArgc();
  FUZZ_CHECK(count >= 0 && count <= args.argc() - 1);
  if (limit && *limit != 0) FUZZ_CHECK(count <= (*limit > 0 ? *limit : 0));
  if (declareNothing) FUZZ_CHECK(count == 0);
  std::vector<int> positional;
  for (int k = 0; k < count; ++k) {
    const char* word = opt.getArgv(k);
    FUZZ_CHECK(word != nullptr);
    // A word after the previous positional one (so indexes grow).
    const int index =
        args.indexFrom(word, positional.empty() ? 1 : positional.back() + 1);
    FUZZ_CHECK(index >= 1);
    positional.push_back(index);
    const bool longForm = kept[0] != '\0' && word[0] == kept[0] &&
                          (kept[1] == '\0' || word[1] == kept[1]);
    FUZZ_CHECK(!longForm);
    FUZZ_CHECK(word[0] == '\0' || word[0] != prefixChar);
  }
  for (int k : {-1, count, count + 1, INT_MIN, INT_MAX}) {
    FUZZ_CHECK(opt.getArgv(k) == nullptr);
  }

  if (b[0] & 64) {
    // The same vector once more gives the same positional list.
    parse();
    FUZZ_CHECK(opt.getArgc() == count);
    for (int k = 0; k < count; ++k) {
      FUZZ_CHECK(opt.getArgv(k) == args.word(positional[k]));
    }
  }

  // Values: each key reads its slot's value; keys of one slot read the same
  // copy; a value is "true" or the tail of a word, and never the word itself.
  const auto firstSlot = [&](const Key& key) {
    for (const Key& k : keys) {
      if (k.isName != key.isName) continue;
      if (key.isName ? (k.name != nullptr && key.name != nullptr &&
                        std::strcmp(k.name, key.name) == 0)
                     : k.c == key.c) {
        return k.slot;
      }
    }
    return -1;
  };
  std::vector<const char*> slotValue(declarations.size());
  std::vector<bool> slotSeen(declarations.size());
  for (const Key& key : keys) {
    char* value = key.isName ? opt.getValue(key.name) : opt.getValue(key.c);
    const bool flag = key.isName ? opt.getFlag(key.name) : opt.getFlag(key.c);
    FUZZ_CHECK(flag == (value != nullptr && std::strcmp(value, "true") == 0));
    const int slot = firstSlot(key);
    if (slot < 0) {
      FUZZ_CHECK(value == nullptr);  // a null name
      continue;
    }
    if (slotSeen[slot]) FUZZ_CHECK(value == slotValue[slot]);
    slotSeen[slot] = true;
    slotValue[slot] = value;
    if (value == nullptr) continue;
    FUZZ_CHECK(!args.pointsInto(value));
    FUZZ_CHECK(flag || args.isSuffixOfAWord(value));
  }
  // Only a slot that a command-line declaration's key leads to can be set,
  // and only one that a value-taking declaration's key leads to can hold
  // anything but "true".
  std::vector<bool> reachable(declarations.size());
  std::vector<bool> takesValues(declarations.size());
  for (const Key& key : keys) {
    const int slot = firstSlot(key);
    if (slot < 0) continue;
    if (takesCommandLine(key.kind)) reachable[slot] = true;
    if (key.kind == OptionParser::CommonOption ||
        key.kind == OptionParser::CommandOption) {
      takesValues[slot] = true;
    }
  }
  for (size_t slot = 0; slot < declarations.size(); ++slot) {
    const char* value = slotValue[slot];
    if (!reachable[slot]) FUZZ_CHECK(value == nullptr);
    if (!takesValues[slot]) {
      FUZZ_CHECK(value == nullptr || std::strcmp(value, "true") == 0);
    }
  }

  // Writing through a key stores a fresh copy that every key of the slot
  // reads.
  if (!declareNothing) {
    FUZZ_CHECK(opt.setValue("input", firstWord.get()));
    FUZZ_CHECK(std::strcmp(opt.getValue("input"), firstWord.get()) == 0);
    FUZZ_CHECK(opt.getValue("input") != firstWord.get());
    if (posixDeclared) FUZZ_CHECK(opt.getValue('i') == opt.getValue("input"));
  } else {
    FUZZ_CHECK(!opt.setValue("input", "x"));
    FUZZ_CHECK(opt.getValue("input") == nullptr);
    FUZZ_CHECK(!opt.processOptions());
  }

  opt.printUsage();
  opt.printAutoUsage();
  return 0;
}
