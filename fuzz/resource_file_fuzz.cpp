// Fuzz target: OptionParser's resource-file reader over arbitrary bytes,
// checked against a plain model of the documented line rules that tracks
// every value slot.
//
// Input layout: 4 setting bytes, then the file text.
//   byte 0  bits 0-1 comment character: '#' ';' ':' byte2
//           bits 2-3 delimiter character: ':' '=' '#' byte3
//           bit 4 verbose
//           bits 5-6 how the text gets in: 0 and 2 consumeFile on a copy,
//           1 every piece between line feeds to processLine, raw; 3 through
//           a temporary file (processFile, readFile) when byte 1 has its top
//           three bits set (file system calls are slow), else consumeFile
//           bit 7 noPOSIX before declaring
//   byte 1  constructor capacities
//   byte 2, byte 3  raw characters for the settings above
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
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

// Every kind; a character that is also a one-character long name of another
// kind; an empty name; names holding a blank, the delimiter or the comment
// character; duplicate names and characters whose first entry is of a kind
// the file does not accept; a null name.
const Declaration kDeclarations[] = {
    {OptionParser::CommonOption, "input", true, 'i', true},
    {OptionParser::CommandOption, "out", true, 'o', true},
    {OptionParser::FileOption, "rc", true, 'r', true},
    {OptionParser::CommonFlag, "help", true, 'h', true},
    {OptionParser::CommandFlag, "verbose", true, 'v', true},
    {OptionParser::FileFlag, "quiet", true, 'q', true},
    {OptionParser::FileOption, "x", true, 0, false},
    {OptionParser::FileFlag, nullptr, false, 'y', true},
    {OptionParser::FileOption, "y", true, 0, false},
    {OptionParser::CommonOption, "zero", true, '0', true},
    {OptionParser::FileOption, "", true, 0, false},
    {OptionParser::FileFlag, "a b", true, 0, false},
    {OptionParser::CommonOption, "k:v", true, 0, false},
    {OptionParser::FileFlag, "#c", true, 0, false},
    {OptionParser::FileOption, "key=value", true, 0, false},
    {OptionParser::FileOption, nullptr, false, '\t', true},
    {OptionParser::FileOption, "rc", true, 'R', true},
    {OptionParser::CommandOption, "dup", true, 'q', true},
    {OptionParser::FileFlag, "help", true, 0, false},
    {OptionParser::CommonOption, nullptr, true, 'n', true},
    {OptionParser::FileOption, "out", true, 'O', true},
    {OptionParser::FileFlag, nullptr, false, 'o', true},
};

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

// Text up to its first NUL, without blanks (spaces) at either end.
std::string_view trimmed(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The value store as the documented rules fill it.
class Model {
 public:
  struct Key {
    bool isName;
    const char* name;
    char c;
    int kind;
    int slot;
  };

  Model(char comment, char delimiter)
      : comment_(comment), delimiter_(delimiter) {}

  void declare(const Declaration& d, int slot, bool posix) {
    if (d.hasName) keys_.push_back({true, d.name, 0, d.kind, slot});
    if (d.hasChar && posix)
      keys_.push_back({false, nullptr, d.c, d.kind, slot});
    slots_.resize(slot + 1);
  }

  // The slot a lookup by key reaches: the first entry with that key.
  int slotOf(const Key& key) const {
    for (const Key& k : keys_) {
      if (k.isName != key.isName) continue;
      if (key.isName ? (k.name != nullptr && key.name != nullptr &&
                        std::strcmp(k.name, key.name) == 0)
                     : k.c == key.c) {
        return k.slot;
      }
    }
    return -1;
  }

  // consumeFile: complete lines before the first NUL; empty and comment
  // lines skipped.
  void file(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    size_t pos = 0;
    for (;;) {
      const size_t eol = text.find('\n', pos);
      if (eol == std::string_view::npos) break;
      const std::string_view line = text.substr(pos, eol - pos);
      pos = eol + 1;
      if (line.empty() || line[0] == comment_) continue;
      this->line(line);
    }
  }

  // processLine.
  void line(std::string_view text) {
    const size_t n = text.size();
    if (n >= 3 && text[0] != delimiter_ && text[n - 1] != delimiter_) {
      const size_t d = text.find(delimiter_, 1);
      if (d != std::string_view::npos) {
        apply(trimmed(text.substr(0, d)), trimmed(text.substr(d + 1)));
        return;
      }
    }
    apply(trimmed(text), std::nullopt);
  }

  const std::vector<Key>& keys() const { return keys_; }
  const std::optional<std::string>& value(int slot) const {
    return slots_[slot];
  }

 private:
  void apply(std::string_view name, std::optional<std::string_view> value) {
    const auto accepted = [&](int kind) {
      return value ? kind == OptionParser::CommonOption ||
                         kind == OptionParser::FileOption
                   : kind == OptionParser::CommonFlag ||
                         kind == OptionParser::FileFlag;
    };
    const std::string stored(value.value_or("true"));
    if (name.size() == 1) {
      for (const Key& k : keys_) {
        if (!k.isName && k.c == name[0] && accepted(k.kind)) {
          slots_[slotOf(k)] = stored;
          return;
        }
      }
    }
    for (const Key& k : keys_) {
      if (k.isName && k.name != nullptr && name == k.name && accepted(k.kind)) {
        slots_[slotOf(k)] = stored;
        return;
      }
    }
  }

  char comment_;
  char delimiter_;
  std::vector<Key> keys_;
  std::vector<std::optional<std::string>> slots_;
};

// memcpy and memcmp want real pointers even for no bytes; an empty view may
// hold null.
void copyBytes(char* to, std::string_view from) {
  if (!from.empty()) std::memcpy(to, from.data(), from.size());
}

bool holds(const char* bytes, std::string_view text) {
  return text.empty() || std::memcmp(bytes, text.data(), text.size()) == 0;
}

std::string tempPath;

void removeTempFile() {
  if (!tempPath.empty()) std::remove(tempPath.c_str());
}

void writeTempFile(std::string_view text) {
  FILE* f = std::fopen(tempPath.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(text.empty() ||
             std::fwrite(text.data(), 1, text.size(), f) == text.size());
  FUZZ_CHECK(std::fclose(f) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wp2d_fuzz::discardStdout();
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir != nullptr && *dir ? dir : "/tmp") +
                        "/wp2d_resource_fuzz_XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd >= 0) {
    close(fd);
    tempPath = pattern;
    std::atexit(removeTempFile);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kSettingBytes = 4;
  uint8_t b[kSettingBytes] = {};
  if (size > 0)
    std::memcpy(b, data, size < kSettingBytes ? size : kSettingBytes);
  const std::string_view body =
      size > kSettingBytes
          ? std::string_view(
                reinterpret_cast<const char*>(data) + kSettingBytes,
                size - kSettingBytes)
          : std::string_view();

  const char kComments[4] = {'#', ';', ':', static_cast<char>(b[2])};
  const char kDelimiters[4] = {':', '=', '#', static_cast<char>(b[3])};
  const char comment = kComments[b[0] & 3];
  const char delimiter = kDelimiters[(b[0] >> 2) & 3];
  const int route = (b[0] >> 5) & 3;
  const bool pieces = route == 1;
  const bool viaFile = route == 3 && (b[1] & 0xE0) == 0xE0 && !tempPath.empty();
  const bool posix = (b[0] & 128) == 0;

  auto parser = makeParser(b[1]);
  OptionParser& opt = *parser;
  if (b[0] & 16) opt.setVerbose();
  if (comment != '#') opt.setFileCommentChar(comment);
  if (delimiter != ':') opt.setFileDelimiterChar(delimiter);
  if (!posix) opt.noPOSIX();
  Model model(comment, delimiter);
  int slot = 0;
  for (const Declaration& d : kDeclarations) {
    declare(parser.get(), d);
    model.declare(d, slot++, posix);
  }

  if (pieces) {
    // Every piece between line feeds, NUL bytes and all, the last one too;
    // each in a block of exactly its size, which processLine must not change.
    size_t pos = 0;
    for (;;) {
      size_t eol = body.find('\n', pos);
      const bool last = eol == std::string_view::npos;
      if (last) eol = body.size();
      const std::string_view piece = body.substr(pos, eol - pos);
      auto copy = std::make_unique<char[]>(piece.size());
      copyBytes(copy.get(), piece);
      opt.processLine(copy.get(), piece.size());
      FUZZ_CHECK(holds(copy.get(), piece));
      model.line(piece);
      if (last) break;
      pos = eol + 1;
    }
  } else if (viaFile) {
    FUZZ_CHECK(!opt.processFile());  // no path handed over yet
    writeTempFile(body);
    const auto buffer = opt.readFile(tempPath.c_str());
    FUZZ_CHECK(buffer != nullptr);
    FUZZ_CHECK(holds(buffer.get(), body));
    FUZZ_CHECK(buffer[body.size()] == '\0');
    FUZZ_CHECK(opt.processFile(tempPath.c_str()));
    model.file(body);
  } else {
    FUZZ_CHECK(!opt.consumeFile(nullptr));
    auto buffer = std::make_unique<char[]>(body.size() + 1);
    copyBytes(buffer.get(), body);
    buffer[body.size()] = '\0';
    FUZZ_CHECK(opt.consumeFile(std::move(buffer)));
    model.file(body);
  }

  // Every key reads what the model expects in its slot.
  for (const Model::Key& key : model.keys()) {
    const char* value =
        key.isName ? opt.getValue(key.name) : opt.getValue(key.c);
    const bool flag = key.isName ? opt.getFlag(key.name) : opt.getFlag(key.c);
    FUZZ_CHECK(flag == (value != nullptr && std::strcmp(value, "true") == 0));
    const int s = model.slotOf(key);
    if (s < 0) {
      FUZZ_CHECK(value == nullptr);
      continue;
    }
    const std::optional<std::string>& expected = model.value(s);
    FUZZ_CHECK(expected.has_value() == (value != nullptr));
    if (value != nullptr) FUZZ_CHECK(*expected == value);
  }

  // chomp on the text up to its first NUL.
  const std::string_view text = body.substr(0, body.find('\0'));
  std::string copy(text);
  char* start = opt.chomp(copy.data());
  FUZZ_CHECK(start >= copy.data() && start <= copy.data() + copy.size());
  FUZZ_CHECK(std::string_view(start) == trimmed(text));
  FUZZ_CHECK(opt.chomp(nullptr) == nullptr);
  return 0;
}
