/*
 * Parses command-line words and a resource file into text values kept in one store. Options and
 * flags are declared first; each declaration gets one slot, shared by its long name and its
 * letter, so a value set through one is read through the other. processCommandArgs and processFile
 * look up what they meet among the declarations and put private copies of the values into the
 * slots, where getValue and getFlag find them. Both sources write to the same slots, so the one
 * processed last wins. Running out of memory while declaring or storing ends the process with
 * status 1, but a resource file too large to buffer only counts as unreadable.
 */
#include "option_parser.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace wp2d {

namespace {

// Countdown of the test seam: when it reaches zero at a checkpoint, that
// allocation fails.
int failCountdown = 0;

// Called right before every allocation the parser makes.
void allocationCheckpoint() {
  // The first test keeps a zero count at zero, so the seam stays off by default. With a count of
  // 2, the first checkpoint lowers it to 1, the second throws, and later ones pass again.
  if (failCountdown > 0 && --failCountdown == 0) throw std::bad_alloc();
}

// Flushes each time, so text written so far is out before a following exit or a write to another
// stream.
void writeLineEnd() { std::cout << '\n' << std::flush; }

void writeLine(std::string_view text) {
  std::cout << text;
  writeLineEnd();
}

// The message block for a table that could not grow. what is the text
// before the quoted subject, e.g. "While adding the option : \"".
[[noreturn]] void growthFailure(std::string_view what,
                                std::string_view subject) {
  // Does not return, which is why callers can go on to use the table after a failed grow without a
  // further check.
  writeLineEnd();
  writeLine("OPTIONS ERROR : Failed allocating extra memory ");
  std::cout << what << subject << '"';
  writeLineEnd();
  writeLine("Exiting.");
  writeLineEnd();
  std::exit(1);
}

// Any other allocation of the parser (tables at construction, the value
// store, value copies, the positional list, name and line copies).
[[noreturn]] void allocationFailure() {
  writeLineEnd();
  writeLine("OPTIONS ERROR : Failed allocating memory");
  writeLine("Exiting.");
  std::exit(1);
}

// Reports overflow as std::bad_alloc, so the catch blocks of the callers treat it like exhausted
// memory. With a 32-bit int, 1073741823 still doubles to 2147483646; one more throws.
int doubled(int capacity) {
  if (capacity > INT_MAX / 2) throw std::bad_alloc();
  return capacity * 2;
}

// The Common kinds pass both the command tests and the file tests; the Command and File kinds pass
// only their own. A name declared for the file alone is therefore unknown on the command line, and
// the reverse.
bool isCommandOption(int kind) {
  return kind == OptionParser::CommonOption ||
         kind == OptionParser::CommandOption;
}

bool isCommandFlag(int kind) {
  return kind == OptionParser::CommonFlag || kind == OptionParser::CommandFlag;
}

bool isFileOption(int kind) {
  return kind == OptionParser::CommonOption || kind == OptionParser::FileOption;
}

bool isFileFlag(int kind) {
  return kind == OptionParser::CommonFlag || kind == OptionParser::FileFlag;
}

}  // namespace

// The countdown belongs to this source file, not to one parser, so checkpoints of every parser
// count towards it. nth = 1 fails the next allocation; zero or less turns the seam off.
void OptionParser::failAllocationForTesting(int nth) {
  failCountdown = std::max(nth, 0);
}

// ---------------------------------------------------------------------------
// Construction and tables

OptionParser::OptionParser() { init(10, 10); }

OptionParser::OptionParser(int capacity) { init(capacity, capacity); }

OptionParser::OptionParser(int optionCapacity, int charCapacity) {
  init(optionCapacity, charCapacity);
}

OptionParser::~OptionParser() = default;

void OptionParser::init(int optionCapacity, int charCapacity) {
  // A capacity of 0 would double to 0 and never grow.
  longCapacity_ = std::max(optionCapacity, 1);
  shortCapacity_ = std::max(charCapacity, 1);
  if (!alloc()) allocationFailure();
}

// Gives unused entries filler values. Lookups stop at longCount_ and shortCount_, so the '0'
// filler is never taken for a declared letter. The usage table must already have its capacity in
// usageCapacity_, since init sets only the other two.
bool OptionParser::alloc() {
  try {
    allocationCheckpoint();
    longNames_.assign(longCapacity_, nullptr);
    longKinds_.assign(longCapacity_, 0);
    longSlots_.assign(longCapacity_, -1);
    allocationCheckpoint();
    shortChars_.assign(shortCapacity_, '0');
    shortKinds_.assign(shortCapacity_, 0);
    shortSlots_.assign(shortCapacity_, -1);
    allocationCheckpoint();
    usageLines_.assign(usageCapacity_, nullptr);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Each grow reserves all three arrays before resizing any, so a failure
// leaves the table as it was.
bool OptionParser::doubleOptStorage() {
  int capacity = 0;
  try {
    allocationCheckpoint();
    capacity = doubled(longCapacity_);
    longNames_.reserve(capacity);
    longKinds_.reserve(capacity);
    longSlots_.reserve(capacity);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // These resizes stay within the reserved space and cannot fail, so the three arrays and the
  // capacity change together.
  longNames_.resize(capacity, nullptr);
  longKinds_.resize(capacity, 0);
  longSlots_.resize(capacity, -1);
  longCapacity_ = capacity;
  return true;
}

bool OptionParser::doubleCharStorage() {
  int capacity = 0;
  try {
    allocationCheckpoint();
    capacity = doubled(shortCapacity_);
    shortChars_.reserve(capacity);
    shortKinds_.reserve(capacity);
    shortSlots_.reserve(capacity);
  } catch (const std::bad_alloc&) {
    return false;
  }
  shortChars_.resize(capacity, '0');
  shortKinds_.resize(capacity, 0);
  shortSlots_.resize(capacity, -1);
  shortCapacity_ = capacity;
  return true;
}

bool OptionParser::doubleUsageStorage() {
  int capacity = 0;
  try {
    allocationCheckpoint();
    capacity = doubled(usageCapacity_);
    // One array needs no reserve first: a failed resize leaves it unchanged, and usageCapacity_
    // follows only after success.
    usageLines_.resize(capacity, nullptr);
  } catch (const std::bad_alloc&) {
    return false;
  }
  usageCapacity_ = capacity;
  return true;
}

void OptionParser::addOptionError(const char* name) {
  growthFailure("While adding the option : \"", name ? name : "");
}

void OptionParser::addOptionError(char c) {
  growthFailure("While adding the option: \"", std::string_view(&c, 1));
}

void OptionParser::addUsageError(const char* line) {
  growthFailure("While adding the usage/help  : \"", line ? line : "");
}

// ---------------------------------------------------------------------------
// Declarations

void OptionParser::addOption(const char* name, int kind) {
  if (longCount_ >= longCapacity_ && !doubleOptStorage()) {
    addOptionError(name);
  }
  // Keeps the pointer, not a copy, so the name must stay valid as long as the parser is used.
  // Duplicates are not refused; findLong then returns the earliest.
  longNames_[longCount_] = name;
  longKinds_[longCount_] = kind;
  longSlots_[longCount_] = slotCount_;
  ++longCount_;
}

// The parser's established signature (character, kind); the kind is always
// a named enumerator.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void OptionParser::addOption(char c, int kind) {
  // Letters are dropped while POSIX style is off, so noPOSIX affects only the declarations made
  // after it.
  if (!posixStyle_) {
    printVerbose("Ignoring the option character \"");
    printVerbose(c);
    printVerbose("\" ( POSIX options are turned off )");
    printVerbose();
    return;
  }
  if (shortCount_ >= shortCapacity_ && !doubleCharStorage()) {
    addOptionError(c);
  }
  shortChars_[shortCount_] = c;
  shortKinds_[shortCount_] = kind;
  shortSlots_[shortCount_] = slotCount_;
  ++shortCount_;
}

// Gives the name and the letter the same slot number and then moves on. If the first declaration
// is "size" with 's', both get slot 0 and the next declaration gets slot 1. The number advances
// even when the letter was ignored; such a slot simply stays empty.
void OptionParser::declare(int kind, bool hasName, const char* name,
                           bool hasChar, char c) {
  if (hasName) addOption(name, kind);
  if (hasChar) addOption(c, kind);
  ++slotCount_;
}

void OptionParser::setOption(const char* name) {
  declare(CommonOption, true, name, false, '0');
}
void OptionParser::setOption(const char* name, char c) {
  declare(CommonOption, true, name, true, c);
}
void OptionParser::setOption(char c) {
  declare(CommonOption, false, nullptr, true, c);
}
void OptionParser::setCommandOption(const char* name) {
  declare(CommandOption, true, name, false, '0');
}
void OptionParser::setCommandOption(const char* name, char c) {
  declare(CommandOption, true, name, true, c);
}
void OptionParser::setCommandOption(char c) {
  declare(CommandOption, false, nullptr, true, c);
}
void OptionParser::setFileOption(const char* name) {
  declare(FileOption, true, name, false, '0');
}
void OptionParser::setFileOption(const char* name, char c) {
  declare(FileOption, true, name, true, c);
}
void OptionParser::setFileOption(char c) {
  declare(FileOption, false, nullptr, true, c);
}
void OptionParser::setFlag(const char* name) {
  declare(CommonFlag, true, name, false, '0');
}
void OptionParser::setFlag(const char* name, char c) {
  declare(CommonFlag, true, name, true, c);
}
void OptionParser::setFlag(char c) {
  declare(CommonFlag, false, nullptr, true, c);
}
void OptionParser::setCommandFlag(const char* name) {
  declare(CommandFlag, true, name, false, '0');
}
void OptionParser::setCommandFlag(const char* name, char c) {
  declare(CommandFlag, true, name, true, c);
}
void OptionParser::setCommandFlag(char c) {
  declare(CommandFlag, false, nullptr, true, c);
}
void OptionParser::setFileFlag(const char* name) {
  declare(FileFlag, true, name, false, '0');
}
void OptionParser::setFileFlag(const char* name, char c) {
  declare(FileFlag, true, name, true, c);
}
void OptionParser::setFileFlag(char c) {
  declare(FileFlag, false, nullptr, true, c);
}

// ---------------------------------------------------------------------------
// Settings

void OptionParser::setCommandPrefixChar(char c) { prefixChar_ = c; }

// Keeps at most two characters: "---" becomes "--", and "-" stays one character. An empty prefix
// turns the long form off, because longFormName then matches nothing; null leaves the current
// prefix in place.
void OptionParser::setCommandLongPrefix(const char* prefix) {
  if (prefix == nullptr) return;
  longPrefix_[0] = prefix[0];
  // prefix[1] may be read only when prefix[0] is not the terminator.
  longPrefix_[1] = prefix[0] != '\0' ? prefix[1] : '\0';
  longPrefix_[2] = '\0';
}

void OptionParser::setFileCommentChar(char c) { commentChar_ = c; }

void OptionParser::setFileDelimiterChar(char c) { delimiterChar_ = c; }

void OptionParser::noPOSIX() { posixStyle_ = false; }

void OptionParser::setVerbose() { verbose_ = true; }

void OptionParser::autoUsagePrint(bool on) { autoUsage_ = on; }

// Keeps argv itself, and getArgv later returns pointers from it, so the array and its strings must
// outlive those uses.
void OptionParser::useCommandArgs(int argc, char** argv) {
  commandSet_ = true;
  argVector_ = argv;
  argCount_ = argc;
  if (argc > 1) hasArgs_ = true;
}

// Stores only the pointer; the name is read when processFile opens the file, so it must still be
// valid then.
void OptionParser::useFiileName(const char* name) {
  fileSet_ = true;
  fileName_ = name;
}

// ---------------------------------------------------------------------------
// Value store

bool OptionParser::valueStoreOK() {
  // With nothing declared there is no store, and parsing, reading and setting all give up early.
  if (slotCount_ == 0) return false;
  if (valuesReady_ && values_.size() >= static_cast<std::size_t>(slotCount_)) {
    return true;
  }
  // First use, or declarations made since the store was created.
  try {
    allocationCheckpoint();
    // Growing keeps the values already set, and new slots start as null, so declarations may still
    // be added after a parse.
    values_.resize(slotCount_);
  } catch (const std::bad_alloc&) {
    allocationFailure();
  }
  valuesReady_ = true;
  return true;
}

bool OptionParser::processOptions() { return valueStoreOK(); }

// Only the exact text "true" counts as on; "TRUE", "1" or an unset slot reads as off.
bool OptionParser::findFlag(const char* value) {
  return value != nullptr && std::strcmp(value, "true") == 0;
}

// Returns the index of the entry, not its slot; callers go through longSlots_. Any kind matches
// here, so values can be read and set from code whether the option is for the command line, the
// file or both.
int OptionParser::findLong(const char* name) const {
  if (name == nullptr) return -1;
  for (int i = 0; i < longCount_; ++i) {
    if (longNames_[i] != nullptr && std::strcmp(longNames_[i], name) == 0) {
      return i;
    }
  }
  return -1;
}

int OptionParser::findShort(char c) const {
  for (int i = 0; i < shortCount_; ++i) {
    if (shortChars_[i] == c) return i;
  }
  return -1;
}

// Returns false for a null value and leaves the slot as it was. Replacing a value frees the old
// text, so a pointer obtained from getValue is good only until that slot is set again.
bool OptionParser::storeValue(int entrySlot, const char* value) {
  if (value == nullptr) return false;
  const std::size_t size = std::strlen(value) + 1;
  std::unique_ptr<char[]> copy;
  try {
    allocationCheckpoint();
    copy = std::make_unique_for_overwrite<char[]>(size);
  } catch (const std::bad_alloc&) {
    allocationFailure();
  }
  // Copy before replacing: value may be the slot's own current text.
  std::memcpy(copy.get(), value, size);
  values_[entrySlot] = std::move(copy);
  return true;
}

// Null means either an undeclared name or one with no value yet; the two are not told apart.
char* OptionParser::getValue(const char* name) {
  if (!valueStoreOK()) return nullptr;
  const int entry = findLong(name);
  return entry < 0 ? nullptr : values_[longSlots_[entry]].get();
}

char* OptionParser::getValue(char c) {
  if (!valueStoreOK()) return nullptr;
  const int entry = findShort(c);
  return entry < 0 ? nullptr : values_[shortSlots_[entry]].get();
}

bool OptionParser::getFlag(const char* name) {
  return findFlag(getValue(name));
}

bool OptionParser::getFlag(char c) { return findFlag(getValue(c)); }

// The parser's established signature (name, value).
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
bool OptionParser::setValue(const char* name, const char* value) {
  if (!valueStoreOK()) return false;
  const int entry = findLong(name);
  return entry >= 0 && storeValue(longSlots_[entry], value);
}

bool OptionParser::setValue(char c, const char* value) {
  if (!valueStoreOK()) return false;
  const int entry = findShort(c);
  return entry >= 0 && storeValue(shortSlots_[entry], value);
}

bool OptionParser::setFlagOn(const char* name) {
  return setValue(name, "true");
}

bool OptionParser::setFlagOn(char c) { return setValue(c, "true"); }

// k counts the kept positional arguments from 0, not the words of argv. If words 2 and 5 were
// kept, getArgv(1) returns word 5.
char* OptionParser::getArgv(int k) const {
  if (k < 0 || k >= positionalCount_) return nullptr;
  return argVector_[positionalIndexes_[k]];
}

// ---------------------------------------------------------------------------
// Output

void OptionParser::printVerbose() {
  if (verbose_) writeLineEnd();
}

void OptionParser::printVerbose(const char* text) {
  if (verbose_ && text != nullptr) std::cout << text;
}

void OptionParser::printVerbose(char* text) {
  printVerbose(static_cast<const char*>(text));
}

void OptionParser::printVerbose(char c) {
  if (verbose_) std::cout << c;
}

void OptionParser::addUsage(const char* line) {
  if (line == nullptr) return;
  if (usageCount_ >= usageCapacity_ && !doubleUsageStorage()) {
    addUsageError(line);
  }
  // The line is kept by pointer and must stay valid until the usage is printed.
  usageLines_[usageCount_] = line;
  ++usageCount_;
}

void OptionParser::printUsage() {
  // Clearing usagePending_ lets the usage come out once, although several bad arguments may each
  // ask for it.
  if (!usagePending_) return;
  usagePending_ = false;
  writeLineEnd();
  for (int i = 0; i < usageCount_; ++i) writeLine(usageLines_[i]);
  writeLineEnd();
}

void OptionParser::printAutoUsage() {
  if (autoUsage_) printUsage();
}

// ---------------------------------------------------------------------------
// Command line

void OptionParser::processCommandArgs(int argc, char** argv) {
  useCommandArgs(argc, argv);
  processCommandArgs();
}

// The limit stays in force for later parses too, until another one is given; 0 means no limit
// beyond the number of arguments.
void OptionParser::processCommandArgs(int argc, char** argv,
                                      int positionalLimit) {
  positionalLimit_ = positionalLimit;
  processCommandArgs(argc, argv);
}

void OptionParser::processCommandArgs(int positionalLimit) {
  positionalLimit_ = positionalLimit;
  processCommandArgs();
}

void OptionParser::reportUnknownArgument(const char* text) {
  printVerbose("Unknown command argument option : ");
  printVerbose(text);
  printVerbose();
  printAutoUsage();
}

void OptionParser::noteUnknownOption(const char* text, std::size_t length) {
  // currentWord_ is null outside a parse, and then there is nothing to record.
  if (text == nullptr) return;
  try {
    allocationCheckpoint();
    if (length == std::string::npos) {
      unknownOptions_.emplace_back(text);
    } else {
      unknownOptions_.emplace_back(text, length);
    }
  } catch (const std::bad_alloc&) {
    allocationFailure();
  }
}

void OptionParser::processCommandArgs() {
  // Only the unknown options and the positional list start afresh; values from earlier parses or
  // from the file stay until overwritten.
  unknownOptions_.clear();
  if (!valueStoreOK()) return;
  if (!commandSet_) return;

  // Each parse starts a fresh positional list. No more than argCount_
  // indexes can ever be kept, whatever the limit says.
  positionalCapacity_ = positionalLimit_ != 0 ? positionalLimit_ : argCount_;
  positionalCount_ = 0;
  try {
    allocationCheckpoint();
    // Sizing by the smaller of limit and argument count avoids a huge list for a large limit: with
    // 3 arguments and a limit of 100, 3 entries are made. A negative limit gives none. The inner
    // test keeps the upper bound from falling below 0, which std::clamp requires.
    positionalIndexes_.assign(
        std::clamp(positionalCapacity_, 0, argCount_ > 0 ? argCount_ : 0), 0);
  } catch (const std::bad_alloc&) {
    allocationFailure();
  }

  if (argCount_ <= 1 || argVector_ == nullptr) return;

  for (int i = 1; i < argCount_; ++i) {
    const char* arg = argVector_[i];
    if (arg == nullptr) continue;
    currentWord_ = arg;

    // The long form is tried first, since with prefixes such as "--" and "-" a long argument also
    // begins with the short prefix.
    if (const char* name = longFormName(arg)) {
      const int entry = parseGNU(name);
      // The next word is taken as the value whatever it looks like, even if it starts with a
      // prefix. An option that is the last word has no value to take and keeps its earlier one.
      if (entry >= 0 && i < argCount_ - 1) {
        ++i;
        setValue(longNames_[entry], argVector_[i]);
      }
    } else if (arg[0] != '\0' && arg[0] == prefixChar_) {
      if (posixStyle_) {
        const char c = parsePOSIX(arg + 1);
        // '0' is parsePOSIX's answer for "no value wanted from the next word".
        if (c != '0' && i < argCount_ - 1) {
          ++i;
          setValue(c, argVector_[i]);
        }
      } else {
        // With POSIX style off, a single prefix introduces a whole name, so "-size 10" works like
        // the long form.
        const int entry = parseGNU(arg + 1);
        if (entry >= 0 && i < argCount_ - 1) {
          ++i;
          setValue(longNames_[entry], argVector_[i]);
        }
      }
    } else {
      if (positionalCount_ < positionalCapacity_ &&
          positionalCount_ < static_cast<int>(positionalIndexes_.size())) {
        positionalIndexes_[positionalCount_] = i;
        ++positionalCount_;
      } else {
        printVerbose("Ignoring extra argument: ");
        printVerbose(arg);
        printVerbose();
        printAutoUsage();
      }
      reportUnknownArgument(arg);
    }
  }
  currentWord_ = nullptr;
}

// The name part of a long-form argument, or null when arg is not one. Never
// reads past the end of arg: a character of arg is looked at only after the
// one before it matched a (non-NUL) prefix character.
const char* OptionParser::longFormName(const char* arg) const {
  if (longPrefix_[0] == '\0' || arg[0] != longPrefix_[0]) return nullptr;
  if (longPrefix_[1] == '\0') return arg + 1;
  if (arg[1] != longPrefix_[1]) return nullptr;
  return arg + 2;
}

// Returns the entry whose value is the next argument, or -1 when none is to be taken. For
// "size=10", p is 4, the name is "size" and "10" is stored at once. Without '=', or with it in
// first place, p is 0 and the whole text is looked up as a name.
int OptionParser::parseGNU(const char* text) {
  const char* equals = std::strchr(text, kEqualsChar);
  const std::size_t p = equals != nullptr ? equals - text : 0;
  if (p == 0) return matchOpt(text);

  std::string name;
  try {
    allocationCheckpoint();
    name.assign(text, p);
  } catch (const std::bad_alloc&) {
    allocationFailure();
  }
  if (matchOpt(name.c_str()) == -1) {
    reportUnknownArgument(text);
  } else {
    setValue(name.c_str(), equals + 1);
  }
  // A value given with '=' never takes the next argument.
  return -1;
}

// Returns an entry only for an option that still needs a value. A flag is switched on here and
// gives -1, as does an unknown name after it is reported. Entries for the file alone are passed
// over, so a later entry of the same name can still match.
int OptionParser::matchOpt(const char* name) {
  for (int i = 0; i < longCount_; ++i) {
    if (longNames_[i] == nullptr || std::strcmp(longNames_[i], name) != 0) {
      continue;
    }
    if (isCommandOption(longKinds_[i])) return i;
    if (isCommandFlag(longKinds_[i])) {
      setFlagOn(name);
      return -1;
    }
  }
  // Records the whole word as typed, prefix included, while the message below shows only the name.
  noteUnknownOption(currentWord_);
  reportUnknownArgument(name);
  return -1;
}

// Walks a group of letters: flags are set one by one until an option is met, and the rest of the
// word is its value. With flag v and option n, "vn5" sets v and stores "5" for n; "n=5" also
// stores "5", since blanks and '=' before the value are skipped. An option in last place is
// returned so that the caller fetches the next argument.
char OptionParser::parsePOSIX(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (!matchChar(*p)) continue;
    if (p[1] == '\0') return *p;  // the value is the next argument
    const char* value = p + 1;
    while (*value == kWhitespaceChar || *value == kEqualsChar) ++value;
    setValue(*p, value);
    return '0';
  }
  if (*text == '\0') noteUnknownOption(currentWord_);  // a lone prefix
  reportUnknownArgument(text);
  return '0';
}

// True only for an option, which stops the walk in parsePOSIX. A flag is set here and gives false,
// as does an unknown letter once it has been recorded.
bool OptionParser::matchChar(char c) {
  for (int i = 0; i < shortCount_; ++i) {
    if (shortChars_[i] != c) continue;
    if (isCommandOption(shortKinds_[i])) return true;
    if (isCommandFlag(shortKinds_[i])) {
      setFlagOn(c);
      return false;
    }
  }
  // This array has no terminator, so its length must be passed along.
  const char unknown[] = {prefixChar_, c};
  noteUnknownOption(unknown, sizeof unknown);
  printVerbose("Unknown command argument option : ");
  printVerbose(c);
  printVerbose();
  printAutoUsage();
  return false;
}

// ---------------------------------------------------------------------------
// Resource file

bool OptionParser::processFile() {
  // Options must be declared before the file is read, as an empty store ends the call here.
  if (!valueStoreOK()) return false;
  if (!fileSet_) return false;
  return consumeFile(readFile());
}

bool OptionParser::processFile(const char* name) {
  useFiileName(name);
  return processFile();
}

std::unique_ptr<char[]> OptionParser::readFile() { return readFile(fileName_); }

std::unique_ptr<char[]> OptionParser::readFile(const char* name) {
  if (name == nullptr) return nullptr;
  std::error_code ec;
  // On some platforms a directory opens as a stream without an error, so it is ruled out first.
  if (std::filesystem::is_directory(name, ec)) return nullptr;

  // Binary mode keeps the size found by seeking equal to the number of bytes read; text
  // translation could make the check on gcount fail.
  std::ifstream in(name, std::ios::binary);
  if (!in.good()) return nullptr;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  // tellg gives -1 when it fails, for example on input that cannot seek.
  if (size < 0 || !in.good()) return nullptr;
  // Beyond what one buffer can hold here (32-bit targets): unreadable.
  if (static_cast<std::uintmax_t>(size) >=
          std::numeric_limits<std::size_t>::max() ||
      size > std::numeric_limits<std::streamsize>::max()) {
    return nullptr;
  }

  std::unique_ptr<char[]> buffer;
  try {
    allocationCheckpoint();
    buffer = std::make_unique_for_overwrite<char[]>(
        static_cast<std::size_t>(size) + 1);
  } catch (const std::bad_alloc&) {
    return nullptr;  // too large to buffer: treated as unreadable
  }
  in.read(buffer.get(), static_cast<std::streamsize>(size));
  if (in.gcount() != size) return nullptr;
  buffer[static_cast<std::size_t>(size)] = '\0';
  return buffer;
}

bool OptionParser::consumeFile(std::unique_ptr<char[]> buffer) {
  if (buffer == nullptr) return false;
  const char* text = buffer.get();
  // Measures up to the first NUL, so anything after a NUL byte inside the file is ignored.
  const std::size_t length = std::strlen(text);

  bool atLineStart = true;
  // Start of the current line, or null for an empty line or a comment. The comment character
  // counts only in the first column; after a leading blank the line is handled as an entry.
  const char* pending = nullptr;
  for (std::size_t i = 0; i < length; ++i) {
    const char ch = text[i];
    if (ch == kLineEndChar) {
      if (pending != nullptr) {
        processLine(pending, static_cast<std::size_t>(text + i - pending));
        pending = nullptr;
      }
      atLineStart = true;
    } else if (atLineStart) {
      atLineStart = false;
      if (ch != commentChar_) pending = text + i;
    }
  }
  // A last line without its line end is dropped.
  return true;
}

void OptionParser::processLine(const char* line, std::size_t length) {
  if (line == nullptr) return;
  std::string copy;
  try {
    allocationCheckpoint();
    copy.assign(line, length);  // std::string adds the terminator
  } catch (const std::bad_alloc&) {
    allocationFailure();
  }
  char* text = copy.data();

  // A line without a usable delimiter is looked up as a flag. Testing the length first also keeps
  // length - 2 below from wrapping around. The shortest pair has three characters, such as "a:1"
  // when ':' is the delimiter.
  if (length < 3 || text[0] == delimiterChar_ ||
      text[length - 1] == delimiterChar_) {
    justValue(text);
    return;
  }
  // First delimiter among every position but the first and the last.
  auto* delimiter =
      static_cast<char*>(std::memchr(text + 1, delimiterChar_, length - 2));
  if (delimiter == nullptr) {
    justValue(text);
    return;
  }
  *delimiter = kTerminatorChar;
  // The line is now two strings in one buffer. With ':' as delimiter, "a:b:c" gives the name "a"
  // and the value "b:c", since only the first one splits.
  valuePairs(text, delimiter + 1);
}

// Returns whether a declaration of a fitting kind was found. A one-character name is tried as a
// letter first and then as a long name. value may be null for a flag line, because it is used only
// for options.
bool OptionParser::applyFileEntry(const char* name, char* value,
                                  bool flagLine) {
  const auto accepted = flagLine ? isFileFlag : isFileOption;
  // key is a char or a string, which selects the matching overload of setFlagOn or setValue.
  const auto apply = [&](auto key) {
    return flagLine ? setFlagOn(key) : setValue(key, chomp(value));
  };
  if (name[0] != '\0' && name[1] == '\0') {
    for (int i = 0; i < shortCount_; ++i) {
      if (shortChars_[i] == name[0] && accepted(shortKinds_[i])) {
        apply(name[0]);
        return true;
      }
    }
  }
  for (int i = 0; i < longCount_; ++i) {
    if (longNames_[i] != nullptr && std::strcmp(longNames_[i], name) == 0 &&
        accepted(longKinds_[i])) {
      apply(name);
      return true;
    }
  }
  return false;
}

void OptionParser::valuePairs(char* name, char* value) {
  if (name == nullptr || value == nullptr) return;
  // Trimming happens inside the line's own buffer, so trimmed is valid only as long as
  // processLine's copy.
  const char* trimmed = chomp(name);
  if (!applyFileEntry(trimmed, value, false)) {
    printVerbose("Unknown option in resourcefile : ");
    printVerbose(trimmed);
    printVerbose();
  }
}

void OptionParser::justValue(char* name) {
  if (name == nullptr) return;
  const char* trimmed = chomp(name);
  if (!applyFileEntry(trimmed, nullptr, true)) {
    printVerbose("Unknown option in resourcefile : ");
    printVerbose(trimmed);
    printVerbose();
  }
}

// Trims in place and returns a pointer into text, not new memory. A blank text gives an empty
// string; returning early there matters, because the backward loop relies on a non-blank character
// to stop it.
char* OptionParser::chomp(char* text) const {
  if (text == nullptr) return nullptr;
  char* start = text;
  while (*start == kWhitespaceChar) ++start;
  if (*start == kTerminatorChar) return start;
  char* end = start + std::strlen(start);
  while (end[-1] == kWhitespaceChar) --end;  // stops at *start, not blank
  *end = kTerminatorChar;
  return start;
}

}  // namespace wp2d
