// OptionParser: a registry of options (which take a value) and flags (on or
// off) declared under long names and single characters, a value store with
// one slot per declaration, a usage text, and two parsers that fill the
// store: one for the command line and one for a resource file.
//
// Typical use:
//   OptionParser opt;                      // default capacities
//   opt.addUsage("Usage: ...");            // any number of usage lines
//   opt.setFlag("help", 'h');              // one slot for "help" and 'h'
//   opt.setOption("input_file", 'i');
//   opt.processCommandArgs(argc, argv);
//   if (opt.getFlag('h') || opt.getArgc() > 0) opt.printUsage();
//   const char* in = opt.getValue('i');    // null when not given
//
// Ownership. Texts handed to the parser are borrowed and must outlive it:
// declared names, usage lines, the argument vector and the resource-file
// name. Values are copied into the store and owned by the parser; a pointer
// returned by getValue stays valid until that slot is written again or the
// parser is destroyed, and is never freed by the caller.
//
// Output. Verbose diagnostics and the usage text go to std::cout; every line
// end is followed by a flush, so the parser's lines interleave in order with
// the rest of the program's console output.
//
// Memory. Running out of memory for any of the parser's own storage is the
// only fatal condition: the parser writes "OPTIONS ERROR : ..." lines to
// std::cout and ends the process with exit status 1. Everything the user
// types or writes in a resource file that the parser does not accept is
// skipped; it shows only as a null or false lookup, with verbose on as a
// diagnostic line, and for unknown command-line options in unknownOptions(),
// which the caller may report as it sees fit.
//
// One thread. Not copyable, not assignable.
#ifndef WP2D_OPTION_PARSER_H_
#define WP2D_OPTION_PARSER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace wp2d {

class OptionParser {
 public:
  // The kind of a declaration decides which parser accepts it; reading and
  // writing values ignores it.
  //                    takes a value   command line   resource file
  //   CommonOption     yes             yes            yes
  //   CommandOption    yes             yes            no
  //   FileOption       yes             no             yes
  //   CommonFlag       no              yes            yes
  //   CommandFlag      no              yes            no
  //   FileFlag         no              no             yes
  enum Kind : int {
    CommonOption = 1,
    CommandOption = 2,
    FileOption = 3,
    CommonFlag = 4,
    CommandFlag = 5,
    FileFlag = 6,
  };

  // Capacities are the initial cells of the long-name table and of the
  // character table (default 10 each); the usage list starts with 3 cells.
  // Each table doubles when an entry is about to be added to a full one. A
  // capacity of 0 or less is taken as 1, so that every table can grow.
  OptionParser();
  explicit OptionParser(int capacity);
  OptionParser(int optionCapacity, int charCapacity);
  ~OptionParser();

  OptionParser(const OptionParser&) = delete;
  OptionParser& operator=(const OptionParser&) = delete;

  // Declarations. Each call takes exactly one new value slot (numbered from 0
  // in declaration order). A declaration with a name and a character shares
  // that slot between both, so a value set under either is read under either.
  // The name pointer is stored, not copied. A character is dropped (with a
  // verbose message) once noPOSIX() is in force; the name and the slot stay.
  // REQUIRES: name is not null (a null name is kept but never matches).
  void setOption(const char* name);
  void setOption(const char* name, char c);
  void setOption(char c);
  void setCommandOption(const char* name);
  void setCommandOption(const char* name, char c);
  void setCommandOption(char c);
  void setFileOption(const char* name);
  void setFileOption(const char* name, char c);
  void setFileOption(char c);
  void setFlag(const char* name);
  void setFlag(const char* name, char c);
  void setFlag(char c);
  void setCommandFlag(const char* name);
  void setCommandFlag(const char* name, char c);
  void setCommandFlag(char c);
  void setFileFlag(const char* name);
  void setFileFlag(const char* name, char c);
  void setFileFlag(char c);

  // Settings.
  // Prefix of option characters on the command line (default '-').
  void setCommandPrefixChar(char c);
  // Prefix of long names on the command line (default "--"): the first two
  // characters of prefix are kept; the caller's text is not changed.
  //   - two characters: an argument that starts with both is a long name;
  //   - one character: an argument that starts with that character is a
  //     long name, the name being the rest after it;
  //   - empty: the long form is off; only the character prefix is read.
  // A null prefix leaves the setting unchanged.
  void setCommandLongPrefix(const char* prefix);
  // Character that starts a comment line in a resource file (default '#').
  void setFileCommentChar(char c);
  // Character between a name and its value in a resource file (default ':').
  void setFileDelimiterChar(char c);
  // Turns option characters off, for declarations made afterwards and on the
  // command line, where a single prefix character then introduces a long
  // name. There is no way back. Call it before declaring.
  void noPOSIX();
  bool POSIX() const { return posixStyle_; }
  // Turns verbose diagnostics on. There is no way back.
  void setVerbose();
  // When on, a parser that meets an argument it does not accept prints the
  // usage text (still at most once per object).
  void autoUsagePrint(bool on);
  // Hands over the argument vector without parsing it. argv is borrowed.
  // hasOptions() becomes true when argc > 1.
  void useCommandArgs(int argc, char** argv);
  // Hands over the resource-file path without reading it. name is borrowed.
  // (The double i is the interface's historical spelling.)
  void useFiileName(const char* name);
  bool CommandSet() const { return commandSet_; }
  bool FileSet() const { return fileSet_; }
  bool hasOptions() const { return hasArgs_; }

  // Values. Every read or write first makes sure the value store exists;
  // it is created at first need with one cell per declaration so far, and
  // grown when declarations were added after it was made. With nothing
  // declared there is no store: reads give null or false, writes give false.
  // Lookups scan the declarations in order and take the first entry whose
  // long name equals name byte for byte (or whose character equals c).
  //
  // getValue: the slot's value, owned by the parser; null when there is no
  // such entry, the slot was never set, or nothing is declared.
  char* getValue(const char* name);
  char* getValue(char c);
  // getFlag: true only when the slot holds exactly "true".
  bool getFlag(const char* name);
  bool getFlag(char c);
  // setValue: stores a copy of value, replacing (and releasing) the earlier
  // one. Returns true when stored; false when no entry matches, nothing is
  // declared, or value is null.
  bool setValue(const char* name, const char* value);
  bool setValue(char c, const char* value);
  // setFlagOn: setValue with "true".
  bool setFlagOn(const char* name);
  bool setFlagOn(char c);
  // Makes sure the value store exists; false when nothing is declared.
  bool processOptions();
  // Positional (non-option) arguments kept by the last command-line parse.
  int getArgc() const { return positionalCount_; }
  // The k-th kept positional argument (0-based), a pointer into the argument
  // vector; null when k is not in 0 .. getArgc() - 1.
  char* getArgv(int k) const;
  // What the last command-line parse passed over as an unknown option, one
  // entry per unknown option in command-line order, recorded whether or not
  // verbose is on (nothing is printed for it):
  //   - a long-form word whose name is not declared for the command line:
  //     the word as typed ("--seed=5", "--seed", and "--" alone);
  //   - a character of a group that is not declared for the command line:
  //     the character prefix and that character ("-x" for both -x and -hx);
  //   - a lone character prefix ("-"): the word as typed.
  // A declared name or character is never listed, whatever value it gets
  // (a flag given as --help=yes is switched on and not listed), and neither
  // are words taken as values or positional arguments. Each parse starts the
  // list afresh; it is empty when nothing is declared.
  const std::vector<std::string>& unknownOptions() const {
    return unknownOptions_;
  }

  // Output, all to std::cout and only when verbose is on. A null text is
  // ignored.
  void printVerbose();  // a line end (and a flush)
  void printVerbose(const char* text);
  void printVerbose(char* text);
  void printVerbose(char c);

  // Usage text. addUsage appends one line; the pointer is stored, not
  // copied; a null line is ignored. printUsage writes an empty line, each
  // usage line in order, and another empty line, and does so at most once in
  // the object's life: later calls print nothing. printAutoUsage is
  // printUsage when autoUsagePrint(true) is in force, else nothing.
  void addUsage(const char* line);
  void printUsage();
  void printAutoUsage();

  // Command line. Parses argv[1..argc-1] (argv[0] is never looked at) once,
  // left to right:
  //   --name, --name=value   long name (value from the next argument when
  //                          the option takes one and no '=' is given)
  //   -abc, -svalue, -s val  option characters; flags switch on, the first
  //                          value-taking character takes the rest of the
  //                          group (after blanks and '=') or the next argument
  //   anything else          positional, kept by index up to the limit
  // An argument taken as a value is taken whole, whatever it looks like.
  // Nothing declared: nothing is parsed and no positional argument is kept.
  // positionalLimit caps the kept positional arguments; 0 (the default)
  // means argc. A limit, once given, stays in force for later calls.
  // Calling again starts the positional list afresh; the value store keeps
  // what earlier calls stored (later values replace earlier ones).
  // REQUIRES: argv holds argc entries (it may be null when argc <= 1).
  void processCommandArgs(int argc, char** argv);
  void processCommandArgs(int argc, char** argv, int positionalLimit);
  void processCommandArgs(int positionalLimit);
  // Parses the vector handed over by useCommandArgs; does nothing without.
  void processCommandArgs();

  // Resource file. Lines end with a line feed; text after the last line
  // feed, and everything from a NUL byte on, is not read. Empty lines and
  // lines whose first character is the comment character are skipped. A
  // line of at least three characters with the delimiter somewhere other
  // than first or last is "name : value", cut at the first delimiter; any
  // other line is a flag name. Name and value lose leading and trailing
  // blanks (spaces only). A one-character name is tried as an option
  // character first, then as a long name. Value lines may set CommonOption
  // and FileOption, flag lines CommonFlag and FileFlag; anything else is
  // skipped with the verbose line "Unknown option in resourcefile : <name>".
  //
  // processFile(): true when the file was read and gone through; false when
  // nothing is declared, no path was handed over, or the file can't be
  // opened (missing, unreadable, a directory, not read fully, or too large
  // to buffer). No message in those cases.
  bool processFile();
  // Hands the path over (borrowed) and does processFile().
  bool processFile(const char* name);
  // The whole file plus a terminating NUL, read in binary; null when the
  // file can't be opened (see processFile) or name is null.
  std::unique_ptr<char[]> readFile();
  std::unique_ptr<char[]> readFile(const char* name);
  // Applies every complete line of the NUL-terminated text and releases it.
  // False, with nothing done, for a null buffer; otherwise true.
  bool consumeFile(std::unique_ptr<char[]> buffer);
  // Applies one line given by its start and its length without the line
  // end. Works on its own copy; the caller's text is not changed.
  void processLine(const char* line, std::size_t length);
  // Apply a "name : value" line and a flag line. Both trim their texts in
  // place (see chomp).
  void valuePairs(char* name, char* value);
  void justValue(char* name);
  // Trims spaces in place: returns a pointer to the first non-space
  // character of text and writes a NUL right after the last one. A text of
  // spaces only gives an empty result. Null gives null.
  char* chomp(char* text) const;

  // Observers of the tables, for tests and diagnostics.
  int longCapacity() const { return longCapacity_; }
  int shortCapacity() const { return shortCapacity_; }
  int usageCapacity() const { return usageCapacity_; }
  int longCount() const { return longCount_; }
  int shortCount() const { return shortCount_; }
  int usageCount() const { return usageCount_; }
  int slotCount() const { return slotCount_; }
  bool valueStoreReady() const { return valuesReady_; }

  // Test seam: makes the nth allocation the parser attempts from now on
  // fail as if memory had run out (1 = the very next one); 0 disarms it.
  // Process-wide; meant for death tests only.
  static void failAllocationForTesting(int nth);

 private:
  static constexpr char kEqualsChar = '=';
  static constexpr char kLineEndChar = '\n';
  static constexpr char kWhitespaceChar = ' ';
  static constexpr char kTerminatorChar = '\0';

  void init(int optionCapacity, int charCapacity);
  bool alloc();
  void declare(int kind, bool hasName, const char* name, bool hasChar, char c);
  void addOption(const char* name, int kind);
  void addOption(char c, int kind);
  bool doubleOptStorage();
  bool doubleCharStorage();
  bool doubleUsageStorage();
  [[noreturn]] void addOptionError(const char* name);
  [[noreturn]] void addOptionError(char c);
  [[noreturn]] void addUsageError(const char* line);

  bool valueStoreOK();
  static bool findFlag(const char* value);
  int findLong(const char* name) const;
  int findShort(char c) const;
  bool storeValue(int entrySlot, const char* value);

  const char* longFormName(const char* arg) const;
  int parseGNU(const char* text);
  int matchOpt(const char* name);
  char parsePOSIX(const char* text);
  bool matchChar(char c);
  void reportUnknownArgument(const char* text);
  // Adds an entry to unknownOptions_; length bytes of text, or all of it
  // when length is npos.
  void noteUnknownOption(const char* text,
                         std::size_t length = std::string::npos);

  // Applies a trimmed resource-file name; false when nothing accepted it.
  bool applyFileEntry(const char* name, char* value, bool flagLine);

  // Command line.
  int argCount_ = 0;
  char** argVector_ = nullptr;
  std::vector<int> positionalIndexes_;  // indexes into argVector_
  int positionalCount_ = 0;
  std::vector<std::string> unknownOptions_;
  const char* currentWord_ = nullptr;  // the word being parsed
  int positionalLimit_ = 0;     // as requested; 0 stands for argCount_
  int positionalCapacity_ = 0;  // in force for the current parse

  // Resource file.
  const char* fileName_ = nullptr;

  // Long-name table: each vector has longCapacity_ cells; cells at and past
  // longCount_ hold null, 0 and -1.
  int longCapacity_ = 10;
  std::vector<const char*> longNames_;
  std::vector<int> longKinds_;
  std::vector<int> longSlots_;
  int longCount_ = 0;

  // Character table: shortCapacity_ cells; free cells hold '0', 0 and -1.
  int shortCapacity_ = 10;
  std::vector<char> shortChars_;
  std::vector<int> shortKinds_;
  std::vector<int> shortSlots_;
  int shortCount_ = 0;

  // Value store: one cell per slot, null or an owned NUL-terminated copy.
  // Each copy has its own heap block, so growing the store never moves a
  // value that getValue has handed out.
  std::vector<std::unique_ptr<char[]>> values_;
  int slotCount_ = 0;
  bool valuesReady_ = false;

  // Usage list: usageCapacity_ cells; free cells hold null.
  std::vector<const char*> usageLines_;
  int usageCapacity_ = 3;
  int usageCount_ = 0;

  bool commandSet_ = false;
  bool fileSet_ = false;
  bool posixStyle_ = true;
  bool verbose_ = false;
  char prefixChar_ = '-';
  char longPrefix_[3] = {'-', '-', '\0'};
  char commentChar_ = '#';
  char delimiterChar_ = ':';
  bool usagePending_ = true;
  bool hasArgs_ = false;
  bool autoUsage_ = false;
};

}  // namespace wp2d

#endif  // WP2D_OPTION_PARSER_H_
