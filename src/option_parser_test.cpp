/*
 * Drives OptionParser through its public calls and checks the values, flags, positional arguments,
 * unknown-option lists and console text that result. Cases with many variants sit in tables, and
 * each row gets a fresh parser so that no stored value, usage state or setting leaks into the
 * next. Small helpers lend the parser what it needs: an argument vector, a temporary directory
 * with resource files, and a capture of std::cout. Because the parser borrows its texts, these
 * helpers have to outlive the parser calls that use them. The out-of-memory tests arm a
 * process-wide failure counter, so those that end the process run in a child.
 */
#include "option_parser.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace wp2d {
namespace {

using namespace std::string_literals;

// Collects everything written to std::cout while it lives.
class CoutCapture {
 public:
  // rdbuf with an argument installs the new buffer and returns the old one, so one call both
  // starts the capture and yields what the destructor must put back.
  CoutCapture() : saved_(std::cout.rdbuf(buffer_.rdbuf())) {}
  // The body runs before the members are destroyed, so std::cout has left buffer_ by the time that
  // buffer goes away. Nested captures have to end in reverse order, as block scopes make them do.
  ~CoutCapture() { std::cout.rdbuf(saved_); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;
  // Returns the whole text since construction and does not reset it, so a second call in the same
  // test sees the earlier output again.
  std::string text() const { return buffer_.str(); }

 private:
  // Has to be declared before saved_: members are initialised in declaration order, and the
  // initialiser of saved_ already uses this buffer.
  std::ostringstream buffer_;
  std::streambuf* saved_;
};

// An argument vector with a program name in front, owning its texts.
class Args {
 public:
  // Words are given without the program name: {"-s", "5"} becomes prog, -s, 5 with an argc of 3.
  // The insertion has to come before the pointers are taken, because it may move the strings and
  // with them the characters of short ones. After that words_ must not change.
  explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
    words_.insert(words_.begin(), "prog");
    for (std::string& w : words_) pointers_.push_back(w.data());
    // Mirrors the argv of main, where argv[argc] is null. The extra entry is not counted, since
    // argc() takes its number from words_.
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// The declarations of the program's front end.
void declareFrontEnd(OptionParser& opt) {
  // Literals serve as names because the parser keeps only the pointers. Slots follow the order of
  // these calls, from 0 for help to 5 for noheaders. help is the one flag; noheaders is declared
  // as an option and therefore consumes a value.
  opt.setFlag("help", 'h');
  opt.setOption("input_file", 'i');
  opt.setOption("output_file", 'o');
  opt.setOption("field_delimiter", 'd');
  opt.setOption("sample", 's');
  opt.setOption("noheaders", 'n');
}

// The value-taking names of declareFrontEnd, kept in step by hand. help is left out because it is
// checked through getFlag. A name missing here would not be checked for an unexpected value.
const char* const kFrontEndOptions[] = {
    "input_file", "output_file", "field_delimiter", "sample", "noheaders"};

// The sum is an int, hence the cast. With ASCII codes letter('a', 10) is 'k', and letter('A', 39)
// is 65 + 39 = 104, which is 'h'.
char letter(char first, int k) { return static_cast<char>(first + k); }

// The quotes keep a null apart from a text: null gives (null) without quotes, while an empty value
// gives two quotes with nothing between them. It also spares the tests from building a std::string
// from a null pointer.
std::string orNull(const char* text) {
  if (text == nullptr) return "(null)";
  std::string quoted(1, '"');
  quoted += text;
  quoted += '"';
  return quoted;
}

// Brackets make empty words and blanks visible in a failure trace: {"-s", "5"} gives [-s][5] and
// {""} gives [].
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += "[" + w + "]";
  return out;
}

// A fresh directory for files written by one test; removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and path_ may
  // be set only after the call. The leading :: picks the gtest function rather than this class of
  // the same name.
  TempDir() {
    std::string pattern = ::testing::TempDir() + "option_parser_XXXXXX";
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  // The overload with an error code reports a failed removal there instead of throwing, which
  // matters in a destructor, where an escaping exception would end the process. The code is then
  // ignored.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Binary mode keeps carriage returns and line feeds as given, and a std::string is written by
  // its length, so NUL bytes reach the file too. The stream closes on return, so the content is
  // flushed before the caller reads the file. An existing file of that name is replaced.
  std::string write(const std::string& name, const std::string& content) {
    const std::string file = (path_ / name).string();
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file;
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Both constants are std::string so that the tables can join them to literals with +. What follows
// the colon is the argument without its prefix: --nope is reported as nope.
const std::string kUnknownArg = "Unknown command argument option : ";
const std::string kUnknownRc = "Unknown option in resourcefile : ";

// ---------------------------------------------------------------------------
// Command line

struct CommandLineCase {
  // Words after the program name, which Args puts in front.
  std::vector<std::string> args;
  // When set, noPOSIX() is called before the declarations, so that their characters are dropped.
  bool noPosix;
  // An entry with an empty text differs from no entry: --sample= expects an empty value, a bare -i
  // expects null.
  std::map<std::string, std::string> values;  // options not listed: null
  bool help;
  // The complete list in command-line order, so a surplus positional argument fails the case as
  // well.
  std::vector<std::string> positionals;
  // The exact console text, repeats included. A group without a value-taking character expects one
  // more line holding the whole group: -x gives x twice, once for the character and once for the
  // group, and the accepted -h still gives h once. With a value-taking character that line is
  // absent, so -xs 4 gives x once.
  std::string verbose;
};

TEST(OptionParserCommandLine, FrontEndExamples) {
  // Attached and separate values differ in trimming. In "-s =  =5" the rest of the group loses its
  // leading blanks and equals signs and leaves 5, while -s followed by =5 keeps =5 whole. Long
  // names are cut at the first equals sign, so --sample=a=b stores a=b. With a single dash,
  // -input_file is a group in which i takes nput_file, and the next word becomes positional.
  const CommandLineCase cases[] = {
      {{"-i", "in.txt"}, false, {{"input_file", "in.txt"}}, false, {}, ""},
      {{"--input_file", "in.txt"},
       false,
       {{"input_file", "in.txt"}},
       false,
       {},
       ""},
      {{"--input_file=in.txt"},
       false,
       {{"input_file", "in.txt"}},
       false,
       {},
       ""},
      {{"-s5"}, false, {{"sample", "5"}}, false, {}, ""},
      {{"-s=5"}, false, {{"sample", "5"}}, false, {}, ""},
      {{"-s 5"}, false, {{"sample", "5"}}, false, {}, ""},
      {{"-s =  =5"}, false, {{"sample", "5"}}, false, {}, ""},
      {{"-s", "=5"}, false, {{"sample", "=5"}}, false, {}, ""},
      {{"--sample="}, false, {{"sample", ""}}, false, {}, ""},
      {{"--sample=a=b"}, false, {{"sample", "a=b"}}, false, {}, ""},
      {{"-hn", "x.txt"}, false, {{"noheaders", "x.txt"}}, true, {}, ""},
      {{"-hn"}, false, {}, true, {}, ""},
      {{"-n", "in.txt"}, false, {{"noheaders", "in.txt"}}, false, {}, ""},
      {{"-n", "true"}, false, {{"noheaders", "true"}}, false, {}, ""},
      {{"-i", "-o", "out.txt"},
       false,
       {{"input_file", "-o"}},
       false,
       {"out.txt"},
       kUnknownArg + "out.txt\n"},
      {{"-i"}, false, {}, false, {}, ""},
      {{"extra"}, false, {}, false, {"extra"}, kUnknownArg + "extra\n"},
      {{"-x"}, false, {}, false, {}, kUnknownArg + "x\n" + kUnknownArg + "x\n"},
      {{"-h"}, false, {}, true, {}, kUnknownArg + "h\n"},
      {{"--help"}, false, {}, true, {}, ""},
      {{"--help=yes"}, false, {}, true, {}, kUnknownArg + "help=yes\n"},
      {{"--input"}, false, {}, false, {}, kUnknownArg + "input\n"},
      {{"--Input_file", "a"},
       false,
       {},
       false,
       {"a"},
       kUnknownArg + "Input_file\n" + kUnknownArg + "a\n"},
      {{"-input_file", "in.txt"},
       false,
       {{"input_file", "nput_file"}},
       false,
       {"in.txt"},
       kUnknownArg + "in.txt\n"},
      {{"--"}, false, {}, false, {}, kUnknownArg + "\n"},
      {{"--nope=1"},
       false,
       {},
       false,
       {},
       kUnknownArg + "nope\n" + kUnknownArg + "nope=1\n"},
      // A value from the next argument is never looked at as an option.
      {{"-o", "-i", "in.txt"},
       false,
       {{"output_file", "-i"}},
       false,
       {"in.txt"},
       kUnknownArg + "in.txt\n"},
      {{"--output_file", "--help"},
       false,
       {{"output_file", "--help"}},
       false,
       {},
       ""},
      {{"-o", ""}, false, {{"output_file", ""}}, false, {}, ""},
      {{"-s", "5", "-s", "7"}, false, {{"sample", "7"}}, false, {}, ""},
      // Flags before the value-taking character are switched on; nothing
      // after it is read as an option.
      {{"-hsi"}, false, {{"sample", "i"}}, true, {}, ""},
      {{"-xs", "4"}, false, {{"sample", "4"}}, false, {}, kUnknownArg + "x\n"},
      {{"-"}, false, {}, false, {}, kUnknownArg + "\n"},
      {{""}, false, {}, false, {""}, kUnknownArg + "\n"},
      {{"a", "-i", "x", "b"},
       false,
       {{"input_file", "x"}},
       false,
       {"a", "b"},
       kUnknownArg + "a\n" + kUnknownArg + "b\n"},
      // Without option characters a single prefix introduces a long name.
      {{"-input_file=in.txt"}, true, {{"input_file", "in.txt"}}, false, {}, ""},
      {{"-input_file", "in.txt"},
       true,
       {{"input_file", "in.txt"}},
       false,
       {},
       ""},
      {{"-i", "in.txt"},
       true,
       {},
       false,
       {"in.txt"},
       kUnknownArg + "i\n" + kUnknownArg + "in.txt\n"},
      {{"--help"}, true, {}, true, {}, ""},
      {{"-help"}, true, {}, true, {}, ""},
  };

  for (const CommandLineCase& c : cases) {
    // Names the row in each failure message, since the checks below are shared by the whole table.
    SCOPED_TRACE(joined(c.args) + (c.noPosix ? " noPOSIX" : ""));
    OptionParser opt;
    // Has to precede the declarations, because characters are dropped at the moment they are
    // declared.
    if (c.noPosix) opt.noPOSIX();
    declareFrontEnd(opt);
    // Turned on after declaring, so that noPOSIX rows do not print a message for each dropped
    // character.
    opt.setVerbose();
    Args args(c.args);
    std::string verbose;
    {
      CoutCapture capture;
      opt.processCommandArgs(args.argc(), args.argv());
      // Copied out before the block ends, as the capture and its text disappear with it. The
      // checks then run with std::cout restored.
      verbose = capture.text();
    }
    EXPECT_EQ(verbose, c.verbose);
    EXPECT_TRUE(opt.CommandSet());
    EXPECT_TRUE(opt.hasOptions());

    for (const char* name : kFrontEndOptions) {
      SCOPED_TRACE(name);
      // A name missing from the map means the option must be null, so values landing in the wrong
      // slot are caught too.
      const auto expected = c.values.find(name);
      const char* got = opt.getValue(name);
      EXPECT_EQ(orNull(got), expected == c.values.end()
                                 ? "(null)"
                                 : "\"" + expected->second + "\"");
    }
    EXPECT_EQ(opt.getFlag("help"), c.help);
    // Comparing char pointers with EXPECT_EQ compares addresses, which shows that name and
    // character reach the same stored copy, or are both null. Under noPOSIX the characters are
    // undeclared and read as null, so the comparison would fail for an option that was set by
    // name.
    if (!c.noPosix) {
      // Name and character share one slot.
      EXPECT_EQ(opt.getValue('i'), opt.getValue("input_file"));
      EXPECT_EQ(opt.getValue('s'), opt.getValue("sample"));
      EXPECT_EQ(opt.getValue('n'), opt.getValue("noheaders"));
      EXPECT_EQ(opt.getFlag('h'), c.help);
    }
    // noheaders is an option read with the flag lookups.
    const bool noheadersOn =
        c.values.count("noheaders") != 0 && c.values.at("noheaders") == "true";
    // getFlag ignores the kind and looks only at the text: "-n true" reads as on, "-n in.txt" as
    // off although a value is stored.
    EXPECT_EQ(opt.getFlag("noheaders"), noheadersOn);

    // Fatal on purpose: with more arguments than expected, the loop below would index past the end
    // of c.positionals.
    ASSERT_EQ(opt.getArgc(), static_cast<int>(c.positionals.size()));
    for (int k = 0; k < opt.getArgc(); ++k) {
      EXPECT_EQ(orNull(opt.getArgv(k)), "\"" + c.positionals[k] + "\"");
    }
    // -1 and getArgc() are the indexes just outside the valid range, the likeliest to expose an
    // off-by-one error.
    EXPECT_EQ(opt.getArgv(-1), nullptr);
    EXPECT_EQ(opt.getArgv(opt.getArgc()), nullptr);
  }
}

TEST(OptionParserCommandLine, NoDiagnosticsWithoutVerbose) {
  OptionParser opt;
  declareFrontEnd(opt);
  // One word for each way of not being accepted: an unknown character, an unknown long name, a
  // positional argument and a lone prefix. The extra word counts as positional and so stays out of
  // the unknown list.
  Args args({"-x", "--nope=1", "extra", "-"});
  CoutCapture capture;
  opt.processCommandArgs(args.argc(), args.argv());
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(opt.getArgc(), 1);
  // Still recorded for the caller.
  EXPECT_EQ(opt.unknownOptions(),
            (std::vector<std::string>{"-x", "--nope=1", "-"}));
}

TEST(OptionParserCommandLine, NothingDeclaredParsesNothing) {
  OptionParser opt;
  opt.setVerbose();
  Args args({"extra", "-i", "x"});
  CoutCapture capture;
  // Even the plain word extra is not kept: without declarations the parse stops before it looks at
  // the words.
  opt.processCommandArgs(args.argc(), args.argv());
  EXPECT_EQ(opt.getArgc(), 0);
  EXPECT_EQ(opt.getArgv(0), nullptr);
  EXPECT_EQ(opt.getValue('i'), nullptr);
  // The getValue call just above would have created the store if anything had been declared.
  EXPECT_FALSE(opt.valueStoreReady());
  EXPECT_EQ(capture.text(), "");
}

TEST(OptionParserCommandLine, ProgramNameAlone) {
  OptionParser opt;
  declareFrontEnd(opt);
  // Leaves argc at 1, the boundary for hasOptions(), which needs more than the program name.
  // CommandSet() is true all the same, because a vector was handed over.
  Args args({});
  opt.processCommandArgs(args.argc(), args.argv());
  EXPECT_TRUE(opt.CommandSet());
  EXPECT_FALSE(opt.hasOptions());
  EXPECT_EQ(opt.getArgc(), 0);
  EXPECT_EQ(opt.getValue("input_file"), nullptr);
}

TEST(OptionParserCommandLine, PositionalLimit) {
  OptionParser opt;
  declareFrontEnd(opt);
  opt.setVerbose();
  Args args({"a", "-s", "3", "b", "c"});
  CoutCapture capture;
  // The limit of 1 caps what is kept, not what is parsed: a fills it, -s 3 is still applied, and b
  // and c each produce an extra-argument line followed by the usual unknown-argument line.
  opt.processCommandArgs(args.argc(), args.argv(), 1);
  EXPECT_EQ(opt.getArgc(), 1);
  EXPECT_STREQ(opt.getArgv(0), "a");
  EXPECT_EQ(opt.getArgv(1), nullptr);
  EXPECT_STREQ(opt.getValue("sample"), "3");
  EXPECT_EQ(capture.text(),
            kUnknownArg + "a\n" + "Ignoring extra argument: b\n" + kUnknownArg +
                "b\n" + "Ignoring extra argument: c\n" + kUnknownArg + "c\n");
}

TEST(OptionParserCommandLine, NegativeLimitKeepsNoPositional) {
  OptionParser opt;
  declareFrontEnd(opt);
  Args args({"a", "b"});
  // A negative limit is not the default in disguise: 0 would stand for argc and keep both words,
  // -3 keeps neither.
  opt.processCommandArgs(args.argc(), args.argv(), -3);
  EXPECT_EQ(opt.getArgc(), 0);
  EXPECT_EQ(opt.getArgv(0), nullptr);
}

TEST(OptionParserCommandLine, SecondParseStartsPositionalListAfresh) {
  OptionParser opt;
  declareFrontEnd(opt);
  Args first({"a", "b", "-s", "1"});
  opt.processCommandArgs(first.argc(), first.argv());
  // The second parse has to bring this count of 2 to 5, not to 7, to prove that the list was
  // restarted.
  ASSERT_EQ(opt.getArgc(), 2);

  // More positional arguments than the first vector had entries: the limit
  // follows the new vector, and values of the first parse stay.
  Args second({"c", "d", "e", "f", "g", "-i", "in.txt"});
  opt.processCommandArgs(second.argc(), second.argv());
  ASSERT_EQ(opt.getArgc(), 5);
  EXPECT_STREQ(opt.getArgv(0), "c");
  EXPECT_STREQ(opt.getArgv(4), "g");
  EXPECT_STREQ(opt.getValue("sample"), "1");
  EXPECT_STREQ(opt.getValue("input_file"), "in.txt");

  // processCommandArgs() re-reads the vector handed over last.
  opt.processCommandArgs(2);
  // The 2 is a positional limit, not an argument count, so c and d are kept out of five. The
  // vector in second has to be alive still, since the parser holds only its pointers.
  EXPECT_EQ(opt.getArgc(), 2);
  EXPECT_STREQ(opt.getArgv(1), "d");
}

TEST(OptionParserCommandLine, UseCommandArgsThenParse) {
  OptionParser opt;
  declareFrontEnd(opt);
  // Returns without effect and leaves CommandSet() false, as the next two checks show.
  opt.processCommandArgs();  // nothing handed over yet
  EXPECT_FALSE(opt.CommandSet());
  EXPECT_EQ(opt.getArgc(), 0);

  Args args({"-s", "9", "x"});
  opt.useCommandArgs(args.argc(), args.argv());
  EXPECT_TRUE(opt.CommandSet());
  EXPECT_TRUE(opt.hasOptions());
  EXPECT_EQ(opt.getValue('s'), nullptr);  // handing over parses nothing
  opt.processCommandArgs();
  EXPECT_STREQ(opt.getValue('s'), "9");
  EXPECT_EQ(opt.getArgc(), 1);
}

TEST(OptionParserCommandLine, AutoUsagePrintsOnce) {
  OptionParser opt;
  opt.addUsage("Usage: prog");
  declareFrontEnd(opt);
  opt.autoUsagePrint(true);
  Args args({"-x", "extra", "--nope"});
  CoutCapture capture;
  opt.processCommandArgs(args.argc(), args.argv());
  opt.printUsage();
  opt.printAutoUsage();
  // Three words are not accepted, and each could trigger the usage text, but it appears once. The
  // two explicit calls after the parse add nothing, because that single print is already spent.
  EXPECT_EQ(capture.text(), "\nUsage: prog\n\n");
}

TEST(OptionParserCommandLine, AutoUsageOffByDefault) {
  OptionParser opt;
  opt.addUsage("Usage: prog");
  declareFrontEnd(opt);
  Args args({"-x"});
  CoutCapture capture;
  opt.processCommandArgs(args.argc(), args.argv());
  // The unknown -x neither prints the usage nor uses up its single print, so the explicit call
  // below still produces it.
  EXPECT_EQ(capture.text(), "");
  opt.printUsage();
  EXPECT_EQ(capture.text(), "\nUsage: prog\n\n");
}

TEST(OptionParserCommandLine, KindsDecideWhatIsAccepted) {
  OptionParser opt;
  opt.setFileOption("config", 'c');
  opt.setFileFlag("quiet", 'q');
  opt.setCommandOption("level", 'l');
  opt.setCommandFlag("debug", 'g');
  opt.setVerbose();
  // A file-only option is unknown here and therefore takes no value, which leaves x.rc as a
  // positional argument. --level accepts 3 without a message.
  Args args({"--config", "x.rc", "-q", "--level", "3", "-g", "--quiet"});
  CoutCapture capture;
  opt.processCommandArgs(args.argc(), args.argv());

  EXPECT_EQ(opt.getValue("config"), nullptr);
  EXPECT_FALSE(opt.getFlag("quiet"));
  EXPECT_STREQ(opt.getValue('l'), "3");
  EXPECT_TRUE(opt.getFlag("debug"));
  ASSERT_EQ(opt.getArgc(), 1);
  EXPECT_STREQ(opt.getArgv(0), "x.rc");
  // The two q lines stand for the refused character and for its group. The g line appears although
  // debug was switched on, as a group without a value-taking character gets a line of its own.
  EXPECT_EQ(capture.text(), kUnknownArg + "config\n" + kUnknownArg + "x.rc\n" +
                                kUnknownArg + "q\n" + kUnknownArg + "q\n" +
                                kUnknownArg + "g\n" + kUnknownArg + "quiet\n");
}

TEST(OptionParserCommandLine, OptionCharacterZero) {
  // '0' also means "no value pending", so it takes only an attached value.
  OptionParser opt;
  opt.setOption("zero", '0');
  Args attached({"-0x"});
  opt.processCommandArgs(attached.argc(), attached.argv());
  EXPECT_STREQ(opt.getValue("zero"), "x");

  Args alone({"-0", "y"});
  opt.processCommandArgs(alone.argc(), alone.argv());
  // The bare -0 took nothing from y, so the value of the first parse is still there and y ends up
  // positional.
  EXPECT_STREQ(opt.getValue("zero"), "x");
  ASSERT_EQ(opt.getArgc(), 1);
  EXPECT_STREQ(opt.getArgv(0), "y");
}

TEST(OptionParserCommandLine, PrefixSettings) {
  {
    SCOPED_TRACE("only the first two characters are kept");
    OptionParser opt;
    declareFrontEnd(opt);
    // An array rather than a literal pointer, so that the check below can show that cutting the
    // prefix to two characters leaves the caller's text alone.
    char prefix[] = "++x";
    opt.setCommandLongPrefix(prefix);
    EXPECT_STREQ(prefix, "++x");
    // With ++ as the prefix, ++xsample=5 has the name xsample, which is not declared, so sample
    // keeps 4. Had the third character been kept, the same word would have set sample to 5.
    Args args({"++sample", "4", "++xsample=5", "--input_file=a"});
    opt.processCommandArgs(args.argc(), args.argv());
    EXPECT_STREQ(opt.getValue("sample"), "4");
    // "--input_file=a" is now a character group: '-' is unknown, then 'i'
    // takes the rest.
    EXPECT_STREQ(opt.getValue("input_file"), "nput_file=a");
    EXPECT_EQ(opt.getArgc(), 0);
  }
  {
    SCOPED_TRACE("one-character long prefix");
    OptionParser opt;
    declareFrontEnd(opt);
    opt.setVerbose();
    opt.setCommandLongPrefix("+");
    // The lone + is a long form with an empty name, hence the empty name in the first diagnostic.
    // +h looks for a long name h, which does not exist: only the character h is declared, so help
    // stays off.
    Args args({"+input_file=a", "+sample", "7", "+", "+h", "-o", "b"});
    CoutCapture capture;
    opt.processCommandArgs(args.argc(), args.argv());
    EXPECT_STREQ(opt.getValue("input_file"), "a");
    EXPECT_STREQ(opt.getValue("sample"), "7");
    EXPECT_STREQ(opt.getValue("output_file"), "b");
    EXPECT_FALSE(opt.getFlag("help"));
    EXPECT_EQ(opt.getArgc(), 0);
    EXPECT_EQ(capture.text(), kUnknownArg + "\n" + kUnknownArg + "h\n");
  }
  {
    SCOPED_TRACE("empty long prefix turns the long form off");
    OptionParser opt;
    declareFrontEnd(opt);
    opt.setCommandLongPrefix("");
    opt.setCommandLongPrefix(nullptr);  // ignored
    Args args({"--sample=3", "--", "-o", "x"});
    opt.processCommandArgs(args.argc(), args.argv());
    // Read as the characters '-', s, ...: s takes the rest of the group.
    EXPECT_STREQ(opt.getValue("sample"), "ample=3");
    EXPECT_STREQ(opt.getValue("output_file"), "x");
    EXPECT_EQ(opt.getArgc(), 0);
  }
  {
    SCOPED_TRACE("prefix character");
    OptionParser opt;
    declareFrontEnd(opt);
    opt.setCommandPrefixChar('/');
    // Changing the character prefix leaves the long prefix at --, so --output_file works while -i
    // no longer starts with any prefix and becomes positional.
    Args args({"/s", "3", "-i", "--output_file", "o.txt"});
    opt.processCommandArgs(args.argc(), args.argv());
    EXPECT_STREQ(opt.getValue("sample"), "3");
    EXPECT_STREQ(opt.getValue("output_file"), "o.txt");
    ASSERT_EQ(opt.getArgc(), 1);
    EXPECT_STREQ(opt.getArgv(0), "-i");
  }
  {
    SCOPED_TRACE("NUL prefix character never swallows an empty argument");
    OptionParser opt;
    declareFrontEnd(opt);
    opt.setCommandPrefixChar('\0');
    // The first character of an empty text is its terminating NUL, which equals the prefix set
    // here. The word must still count as positional, and so must -s, whose dash has lost its
    // meaning.
    Args args({"", "-s"});
    opt.processCommandArgs(args.argc(), args.argv());
    EXPECT_EQ(opt.getArgc(), 2);
  }
}

// Pairs the words of a command line with the exact, ordered content expected from
// unknownOptions().
struct UnknownCase {
  std::vector<std::string> args;
  std::vector<std::string> unknown;
};

TEST(OptionParserCommandLine, UnknownOptionsAreListedAsTyped) {
  const UnknownCase cases[] = {
      {{"--seed=5"}, {"--seed=5"}},
      {{"--replace=false"}, {"--replace=false"}},
      // An unknown option takes no value: 5 is positional.
      {{"--seed", "5"}, {"--seed"}},
      {{"--=5"}, {"--=5"}},
      {{"--Input_file", "a"}, {"--Input_file"}},
      {{"-x"}, {"-x"}},
      // Inside a group each unknown character is listed on its own.
      {{"-hxy"}, {"-x", "-y"}},
      {{"-xx"}, {"-x", "-x"}},
      {{"-xs", "4"}, {"-x"}},
      // Characters after the value-taking one are its value.
      {{"-sx"}, {}},
      {{"-"}, {"-"}},
      {{"--"}, {"--"}},
      // Declared names are never unknown, whatever value they get.
      {{"--help=yes"}, {}},
      {{"-h", "--sample=3", "-i", "x", "--noheaders", "no"}, {}},
      // Values and positional arguments are not options.
      {{"-i", "--seed", "-o", "-x"}, {}},
      {{"extra", "-"}, {"-"}},
      {{"-i", "in.tsv", "--seed=5", "-s", "3", "-q", "--replace=false"},
       {"--seed=5", "-q", "--replace=false"}},
  };
  for (const UnknownCase& c : cases) {
    SCOPED_TRACE(joined(c.args));
    OptionParser opt;
    declareFrontEnd(opt);
    Args args(c.args);
    CoutCapture capture;
    // Verbose stays off in this test, so the list is the only trace of an unknown option and the
    // captured text has to be empty.
    opt.processCommandArgs(args.argc(), args.argv());
    EXPECT_EQ(opt.unknownOptions(), c.unknown);
    EXPECT_EQ(capture.text(), "");
  }
}

TEST(OptionParserCommandLine, UnknownOptionsFollowTheSettings) {
  {
    SCOPED_TRACE("without option characters");
    OptionParser opt;
    opt.noPOSIX();
    declareFrontEnd(opt);
    // Without option characters -i is read as the long name i, which is not declared, and is
    // listed as typed. The word a is missing from the list because it is the value of
    // --input_file.
    Args args({"-seed=5", "-i", "--input_file", "a", "-", "--"});
    opt.processCommandArgs(args.argc(), args.argv());
    EXPECT_EQ(opt.unknownOptions(),
              (std::vector<std::string>{"-seed=5", "-i", "-", "--"}));
  }
  {
    SCOPED_TRACE("another prefix character");
    OptionParser opt;
    declareFrontEnd(opt);
    opt.setCommandPrefixChar('/');
    // From the group /hx only x is unknown, and it is listed with the prefix in force, as /x. -x
    // is positional under this setting and is not listed.
    Args args({"/hx", "-x"});
    opt.processCommandArgs(args.argc(), args.argv());
    EXPECT_EQ(opt.unknownOptions(), (std::vector<std::string>{"/x"}));
  }
  {
    SCOPED_TRACE("kinds the command line does not accept");
    OptionParser opt;
    opt.setFileOption("config", 'c');
    opt.setFileFlag("quiet", 'q');
    opt.setCommandFlag("debug", 'g');
    // The group -gq is split: g is accepted as a command flag and only q is listed. A refused long
    // word keeps its whole text, value included.
    Args args({"--config=x.rc", "-gq", "--quiet", "--debug"});
    opt.processCommandArgs(args.argc(), args.argv());
    EXPECT_EQ(opt.unknownOptions(),
              (std::vector<std::string>{"--config=x.rc", "-q", "--quiet"}));
  }
  {
    SCOPED_TRACE("each parse starts afresh");
    OptionParser opt;
    declareFrontEnd(opt);
    Args first({"-x", "--seed=1"});
    opt.processCommandArgs(first.argc(), first.argv());
    EXPECT_EQ(opt.unknownOptions().size(), 2u);
    Args second({"-y"});
    opt.processCommandArgs(second.argc(), second.argv());
    EXPECT_EQ(opt.unknownOptions(), (std::vector<std::string>{"-y"}));
    // A null vector is allowed while argc is at most 1. The parse that follows has no words to
    // read but still clears the -y left by the previous one.
    opt.useCommandArgs(1, nullptr);
    opt.processCommandArgs();
    EXPECT_TRUE(opt.unknownOptions().empty());
  }
  {
    SCOPED_TRACE("nothing declared: nothing parsed");
    OptionParser opt;
    Args args({"-x", "--seed=5"});
    opt.processCommandArgs(args.argc(), args.argv());
    EXPECT_TRUE(opt.unknownOptions().empty());
  }
}

// ---------------------------------------------------------------------------
// Registry and value store

TEST(OptionParserRegistry, NameAndCharacterShareASlot) {
  OptionParser opt;
  opt.setOption("input_file", 'i');
  opt.setOption("sample", 's');
  EXPECT_EQ(opt.slotCount(), 2);
  EXPECT_EQ(opt.longCount(), 2);
  EXPECT_EQ(opt.shortCount(), 2);

  EXPECT_TRUE(opt.setValue('i', "a.txt"));
  EXPECT_STREQ(opt.getValue("input_file"), "a.txt");
  EXPECT_STREQ(opt.getValue('i'), "a.txt");
  EXPECT_TRUE(opt.setValue("input_file", "b.txt"));
  EXPECT_STREQ(opt.getValue('i'), "b.txt");
  EXPECT_EQ(opt.getValue("sample"), nullptr);

  EXPECT_FALSE(opt.setValue("Input_file", "x"));  // case counts
  EXPECT_FALSE(opt.setValue("input", "x"));       // no abbreviations
  EXPECT_FALSE(opt.setValue('x', "x"));
  EXPECT_FALSE(opt.setValue("sample", nullptr));
  EXPECT_FALSE(opt.setValue(static_cast<const char*>(nullptr), "x"));
  EXPECT_EQ(opt.getValue(static_cast<const char*>(nullptr)), nullptr);
  // None of the refused writes above, the null value included, has touched this slot.
  EXPECT_EQ(opt.getValue("sample"), nullptr);
}

TEST(OptionParserRegistry, OnlyExactTrueIsOn) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {
      {"true", true},   {"True", false},  {"TRUE", false}, {"yes", false},
      {"true ", false}, {" true", false}, {"", false},     {"1", false},
  };
  // The text is compared as a whole, so case, surrounding blanks and other words for yes all read
  // as off. They are still stored, which is why setValue succeeds for each row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    OptionParser opt;
    opt.setFlag("verbose", 'v');
    EXPECT_FALSE(opt.getFlag("verbose"));  // never set
    ASSERT_TRUE(opt.setValue('v', c.value));
    EXPECT_EQ(opt.getFlag("verbose"), c.on);
    EXPECT_EQ(opt.getFlag('v'), c.on);
  }

  OptionParser opt;
  opt.setFlag('v');
  EXPECT_TRUE(opt.setFlagOn('v'));
  EXPECT_STREQ(opt.getValue('v'), "true");
  EXPECT_FALSE(opt.setFlagOn('w'));
  // The string overload searches the long names, and v was declared as a character only, so
  // nothing matches.
  EXPECT_FALSE(opt.setFlagOn("v"));
  EXPECT_FALSE(opt.getFlag('w'));
}

TEST(OptionParserRegistry, ValueStoreIsCreatedAtFirstNeed) {
  OptionParser opt;
  EXPECT_EQ(opt.getValue("a"), nullptr);
  EXPECT_FALSE(opt.getFlag('a'));
  EXPECT_FALSE(opt.setValue("a", "1"));
  EXPECT_FALSE(opt.setFlagOn('a'));
  EXPECT_FALSE(opt.processOptions());
  EXPECT_FALSE(opt.valueStoreReady());

  opt.setOption("a");
  EXPECT_FALSE(opt.valueStoreReady());  // declaring does not create it
  // A read that finds no value is enough to create the store, as the next check shows.
  EXPECT_EQ(opt.getValue("a"), nullptr);
  EXPECT_TRUE(opt.valueStoreReady());
  EXPECT_TRUE(opt.processOptions());
}

TEST(OptionParserRegistry, DeclarationsAfterTheStoreExistGrowIt) {
  OptionParser opt;
  opt.setOption("a");
  ASSERT_TRUE(opt.setValue("a", "1"));
  // Kept across the growth below to show that getValue's pointer survives it. This depends on each
  // value having a heap block of its own.
  const char* held = opt.getValue("a");

  // Adds the characters from 'A' to 'h', 40 slots after the single slot the store was made with.
  // One of them is 'a', which does not disturb the long name a, because the two tables are
  // searched separately.
  for (int k = 0; k < 40; ++k) opt.setOption(letter('A', k));
  opt.setFlag("late");
  EXPECT_TRUE(opt.setFlagOn("late"));
  EXPECT_TRUE(opt.getFlag("late"));
  EXPECT_TRUE(opt.setValue(letter('A', 39), "z"));
  EXPECT_STREQ(opt.getValue(letter('A', 39)), "z");
  // Growing the store keeps earlier values where they were.
  EXPECT_EQ(opt.getValue("a"), held);
  EXPECT_STREQ(held, "1");
}

TEST(OptionParserRegistry, DuplicateNamesReachTheFirstSlot) {
  OptionParser opt;
  opt.setOption("name", 'n');
  opt.setOption("name", 'n');
  EXPECT_EQ(opt.slotCount(), 2);
  opt.setValue("name", "first");
  // The second declaration took a slot of its own, but searches by name and by character both stop
  // at the first entry, so this write replaces "first".
  opt.setValue('n', "second");
  EXPECT_STREQ(opt.getValue("name"), "second");
  EXPECT_STREQ(opt.getValue('n'), "second");
}

TEST(OptionParserRegistry, SetValueStoresAFreshCopy) {
  OptionParser opt;
  opt.setOption("out", 'o');
  char text[] = "one";
  opt.setValue("out", text);
  text[0] = 'X';  // the caller's text is not referenced
  const char* first = opt.getValue('o');
  EXPECT_STREQ(first, "one");
  EXPECT_NE(first, text);

  opt.setValue('o', "two");
  EXPECT_STREQ(opt.getValue("out"), "two");
  // Two different addresses mean that the new copy was made while the old block was still held.
  // first is only compared here: its text was released by the preceding setValue and must not be
  // read.
  EXPECT_NE(opt.getValue("out"), first);

  // A slot set from its own value.
  opt.setValue("out", opt.getValue("out"));
  // The source of the copy was the slot's own text, so the copy has to be complete before the old
  // block is released.
  EXPECT_STREQ(opt.getValue("out"), "two");
}

TEST(OptionParserRegistry, TablesDoubleWhenFull) {
  OptionParser opt;
  EXPECT_EQ(opt.longCapacity(), 10);
  EXPECT_EQ(opt.shortCapacity(), 10);
  EXPECT_EQ(opt.usageCapacity(), 3);

  // Literals in static storage, as the parser keeps the pointers and does not copy the names.
  static const char* const kNames[] = {"n0",  "n1",  "n2",  "n3",  "n4",  "n5",
                                       "n6",  "n7",  "n8",  "n9",  "n10", "n11",
                                       "n12", "n13", "n14", "n15", "n16", "n17",
                                       "n18", "n19", "n20"};
  // Ten entries fill both tables exactly. A full table does not grow by itself; the eleventh entry
  // triggers it.
  for (int k = 0; k < 10; ++k) opt.setOption(kNames[k], letter('a', k));
  EXPECT_EQ(opt.longCapacity(), 10);
  EXPECT_EQ(opt.shortCapacity(), 10);
  opt.setOption(kNames[10], letter('a', 10));
  EXPECT_EQ(opt.longCapacity(), 20);
  EXPECT_EQ(opt.shortCapacity(), 20);
  // These ten names have no characters. They bring the long table to 21 entries, so it doubles
  // from 20 to 40 at the last one, while the character table stays at 11 of 20.
  for (int k = 11; k < 21; ++k) opt.setOption(kNames[k]);
  EXPECT_EQ(opt.longCapacity(), 40);
  EXPECT_EQ(opt.shortCapacity(), 20);
  EXPECT_EQ(opt.longCount(), 21);
  EXPECT_EQ(opt.shortCount(), 11);

  // Every entry keeps its own slot across the growth.
  for (int k = 0; k < 21; ++k) {
    // Storing each name as its own value makes any mix-up of slots show as a wrong text.
    ASSERT_TRUE(opt.setValue(kNames[k], kNames[k]));
  }
  for (int k = 0; k < 21; ++k) {
    EXPECT_STREQ(opt.getValue(kNames[k]), kNames[k]);
  }
  for (int k = 0; k < 11; ++k) {
    EXPECT_STREQ(opt.getValue(letter('a', k)), kNames[k]);
  }

  // The front end's 23 usage lines grow the list three times.
  const int expectedCapacity[] = {3,  3,  3,  6,  6,  6,  12, 12,
                                  12, 12, 12, 12, 24, 24, 24, 24,
                                  24, 24, 24, 24, 24, 24, 24};
  // Growth falls on the lines that meet a full list: the 4th goes from 3 to 6, the 7th from 6 to
  // 12 and the 13th from 12 to 24.
  for (int k = 0; k < 23; ++k) {
    opt.addUsage("line");
    EXPECT_EQ(opt.usageCapacity(), expectedCapacity[k]) << "line " << k + 1;
  }
  EXPECT_EQ(opt.usageCount(), 23);
}

TEST(OptionParserRegistry, ConstructorCapacities) {
  const struct {
    // In order: the two constructor arguments, the capacities expected at once, and those expected
    // after two declarations. For -7 and 2 the first table starts at 1 and doubles to 2 for the
    // second name, while the other starts at 2 and has room for both.
    int option, chars, longCap, shortCap, longAfterTwo, shortAfterTwo;
  } cases[] = {
      {3, 5, 3, 5, 3, 5},
      {1, 1, 1, 1, 2, 2},
      {0, 0, 1, 1, 2, 2},  // taken as 1, so the tables can grow
      {-7, 2, 1, 2, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.option) + "," + std::to_string(c.chars));
    OptionParser opt(c.option, c.chars);
    EXPECT_EQ(opt.longCapacity(), c.longCap);
    EXPECT_EQ(opt.shortCapacity(), c.shortCap);
    opt.setOption("a", 'a');
    opt.setOption("b", 'b');
    EXPECT_EQ(opt.longCapacity(), c.longAfterTwo);
    EXPECT_EQ(opt.shortCapacity(), c.shortAfterTwo);
    opt.setValue('b', "2");
    EXPECT_STREQ(opt.getValue("b"), "2");
  }
  // One argument sizes both the name and the character table; the usage list keeps its own
  // starting size.
  OptionParser single(0);
  EXPECT_EQ(single.longCapacity(), 1);
  EXPECT_EQ(single.shortCapacity(), 1);
  EXPECT_EQ(single.usageCapacity(), 3);
}

TEST(OptionParserRegistry, NoPosixDropsCharacters) {
  OptionParser opt;
  opt.noPOSIX();
  EXPECT_FALSE(opt.POSIX());
  opt.setOption("input_file", 'i');
  // Turned on after the first declaration, so the dropped i leaves no message and only s and q
  // appear in the captured text.
  opt.setVerbose();
  CoutCapture capture;
  opt.setOption("sample", 's');
  opt.setFlag('q');  // a character alone still takes a slot
  EXPECT_EQ(capture.text(),
            "Ignoring the option character \"s\" ( POSIX options are turned "
            "off )\nIgnoring the option character \"q\" ( POSIX options are "
            "turned off )\n");
  // Three declarations take three slots even though no character was kept. The slot of q has
  // neither name nor character left to reach it.
  EXPECT_EQ(opt.slotCount(), 3);
  EXPECT_EQ(opt.longCount(), 2);
  EXPECT_EQ(opt.shortCount(), 0);
  EXPECT_TRUE(opt.setValue("sample", "5"));
  EXPECT_STREQ(opt.getValue("sample"), "5");
  EXPECT_EQ(opt.getValue('s'), nullptr);
  EXPECT_FALSE(opt.setValue('s', "6"));
}

TEST(OptionParserRegistry, SettingsAndQueries) {
  OptionParser opt;
  EXPECT_TRUE(opt.POSIX());
  EXPECT_FALSE(opt.CommandSet());
  EXPECT_FALSE(opt.FileSet());
  EXPECT_FALSE(opt.hasOptions());
  Args args({"a"});
  opt.useCommandArgs(args.argc(), args.argv());
  EXPECT_TRUE(opt.hasOptions());
  Args none({});
  opt.useCommandArgs(none.argc(), none.argv());
  EXPECT_TRUE(opt.hasOptions());  // never goes back
  opt.useFiileName("x.rc");
  EXPECT_TRUE(opt.FileSet());
}

// ---------------------------------------------------------------------------
// Console output

TEST(OptionParserUsage, PrintedOnce) {
  OptionParser opt;
  opt.addUsage("A");
  opt.addUsage("");
  opt.addUsage(nullptr);  // ignored
  opt.addUsage("\tB ");
  // The empty line counts as a usage line, the null one does not.
  EXPECT_EQ(opt.usageCount(), 3);
  CoutCapture capture;
  opt.printUsage();
  opt.printUsage();
  opt.autoUsagePrint(true);
  opt.printAutoUsage();
  // Reads as the leading empty line, A, the empty usage line, the tabbed line with its blanks
  // untouched, and the closing empty line.
  EXPECT_EQ(capture.text(), "\nA\n\n\tB \n\n");
}

TEST(OptionParserUsage, EmptyUsagePrintsTwoLineEnds) {
  OptionParser opt;
  CoutCapture capture;
  opt.printAutoUsage();  // auto usage is off
  EXPECT_EQ(capture.text(), "");
  opt.printUsage();
  // Without usage lines only the leading and the closing line end remain. That they appear at all
  // shows that printAutoUsage, while switched off, did not use up the single print.
  EXPECT_EQ(capture.text(), "\n\n");
}

TEST(OptionParserUsage, VerboseOnlyWhenOn) {
  OptionParser opt;
  // A writable array selects the char* overload of printVerbose, while the literals select the
  // const one.
  char text[] = "mutable";
  {
    CoutCapture capture;
    opt.printVerbose("quiet");
    opt.printVerbose('c');
    opt.printVerbose();
    EXPECT_EQ(capture.text(), "");
  }
  opt.setVerbose();
  CoutCapture capture;
  opt.printVerbose("const ");
  opt.printVerbose(text);
  // The casts here and on the next call are needed: a bare nullptr fits both pointer overloads
  // equally well and would not compile.
  opt.printVerbose(static_cast<const char*>(nullptr));
  opt.printVerbose(static_cast<char*>(nullptr));
  opt.printVerbose(' ');
  opt.printVerbose('c');
  opt.printVerbose();
  EXPECT_EQ(capture.text(), "const mutable c\n");
}

// ---------------------------------------------------------------------------
// Running out of memory. Each body runs in a child process with std::cout
// sent to stderr, where the death test can compare it.

void withStdoutOnStderr(const std::function<void()>& body) {
  // Not restored afterwards, because the process running this is a child that ends inside the
  // body. EXPECT_EXIT compares what the child wrote to stderr.
  std::cout.rdbuf(std::cerr.rdbuf());
  body();
}

const std::string kGrowthFailed =
    "\nOPTIONS ERROR : Failed allocating extra memory \n";

TEST(OptionParserMemoryDeathTest, FailuresEndWithStatusOne) {
  EXPECT_EXIT(
      withStdoutOnStderr([] {
        // Armed before the object exists, since the constructor makes the allocations under test.
        // The counter belongs to the child process, so the parent and later tests are unaffected.
        OptionParser::failAllocationForTesting(1);
        OptionParser opt;
      }),
      ::testing::ExitedWithCode(1),
      ::testing::Eq("\nOPTIONS ERROR : Failed allocating memory\nExiting.\n"s));

  EXPECT_EXIT(
      withStdoutOnStderr([] {
        OptionParser::failAllocationForTesting(3);  // usage list
        OptionParser opt;
      }),
      ::testing::ExitedWithCode(1),
      ::testing::Eq("\nOPTIONS ERROR : Failed allocating memory\nExiting.\n"s));

  EXPECT_EXIT(withStdoutOnStderr([] {
                // Capacity 1 lets a fit and forces growth for b. Arming between the two
                // declarations makes that growth the allocation that fails.
                OptionParser opt(1);
                opt.setOption("a");
                OptionParser::failAllocationForTesting(1);
                // The character table is still empty, so only the name table has to grow. The
                // expected message has a blank before its colon, unlike the one for characters in
                // the next block, so the text tells which table failed.
                opt.setOption("b", 'b');
              }),
              ::testing::ExitedWithCode(1),
              ::testing::Eq(kGrowthFailed +
                            "While adding the option : \"b\"\nExiting.\n\n"));

  EXPECT_EXIT(withStdoutOnStderr([] {
                OptionParser opt(1);
                opt.setFlag('a');
                OptionParser::failAllocationForTesting(1);
                opt.setFlag('b');
              }),
              ::testing::ExitedWithCode(1),
              ::testing::Eq(kGrowthFailed +
                            "While adding the option: \"b\"\nExiting.\n\n"));

  EXPECT_EXIT(withStdoutOnStderr([] {
                OptionParser opt;
                // Three lines fill the initial list, so the fourth is the first to need memory.
                for (const char* line : {"1", "2", "3"}) opt.addUsage(line);
                OptionParser::failAllocationForTesting(1);
                opt.addUsage("Usage: prog");
              }),
              ::testing::ExitedWithCode(1),
              ::testing::Eq(kGrowthFailed +
                            "While adding the usage/help  : \"Usage: prog\"\n"
                            "Exiting.\n\n"));
}

TEST(OptionParserMemoryDeathTest, OtherAllocationsEndWithStatusOne) {
  // One matcher for the three blocks below, which all expect the same general message: unlike a
  // growing table, these allocations name no option.
  const auto failed =
      ::testing::Eq("\nOPTIONS ERROR : Failed allocating memory\nExiting.\n"s);
  // The value store.
  EXPECT_EXIT(withStdoutOnStderr([] {
                OptionParser opt;
                opt.setOption("a");
                OptionParser::failAllocationForTesting(1);
                // Any read creates the store first, so this harmless lookup is what runs out of
                // memory.
                opt.getValue("a");
              }),
              ::testing::ExitedWithCode(1), failed);
  // A value copy.
  EXPECT_EXIT(withStdoutOnStderr([] {
                OptionParser opt;
                opt.setOption("a");
                // Creates the store in advance. Otherwise the armed failure would hit the store
                // and not the value copy.
                opt.processOptions();
                OptionParser::failAllocationForTesting(1);
                opt.setValue("a", "v");
              }),
              ::testing::ExitedWithCode(1), failed);
  // The positional list.
  EXPECT_EXIT(withStdoutOnStderr([] {
                OptionParser opt;
                opt.setOption("a");
                // As above, the store is made first so that the failure lands on the positional
                // list.
                opt.processOptions();
                Args args({"x"});
                OptionParser::failAllocationForTesting(1);
                opt.processCommandArgs(args.argc(), args.argv());
              }),
              ::testing::ExitedWithCode(1), failed);
}

TEST(OptionParserMemory, FileTooLargeToBufferIsNotRead) {
  TempDir dir;
  const std::string file = dir.write("a.rc", "a : 1\n");
  OptionParser opt;
  opt.setOption("a");
  opt.processOptions();
  // Runs in the test process itself, because a file that can't be buffered is the one memory
  // failure that is not fatal: processFile returns false. The store was created beforehand so that
  // the file buffer is the next allocation.
  OptionParser::failAllocationForTesting(1);
  EXPECT_FALSE(opt.processFile(file.c_str()));
  // The counter is process-wide. Disarming it protects later tests in case the read returned
  // before reaching an allocation.
  OptionParser::failAllocationForTesting(0);
  EXPECT_EQ(opt.getValue("a"), nullptr);
}

// ---------------------------------------------------------------------------
// Resource file

// input_file (i) and sample (s) take values, help (h) is a flag, all of the
// common kinds.
void declareRcExample(OptionParser& opt) {
  // Names used in this section's expectations: h is a flag and s an option, so a value line for h
  // or a bare line for sample is refused although both are declared.
  opt.setOption("input_file", 'i');
  opt.setOption("sample", 's');
  opt.setFlag("help", 'h');
}

TEST(OptionParserResourceFile, SettingsExample) {
  OptionParser opt;
  declareRcExample(opt);
  opt.setVerbose();
  // The macro has to expand to a string literal, as it is joined to the next one at compile time.
  // The path is kept in a named variable because the parser borrows it for both processFile calls.
  const std::string path = WP2D_FIXTURE_DIR "/rcfiles/settings.rc";
  opt.useFiileName(path.c_str());
  EXPECT_TRUE(opt.FileSet());
  CoutCapture capture;
  EXPECT_TRUE(opt.processFile());
  // Both names are declared, so these messages report the wrong line form: a value given to the
  // flag h, and sample without a value.
  EXPECT_EQ(capture.text(), kUnknownRc + "h\n" + kUnknownRc + "sample\n");
  EXPECT_STREQ(opt.getValue("input_file"), "other.txt");
  EXPECT_STREQ(opt.getValue('s'),
               "25");  // the unterminated last line is not read
  EXPECT_TRUE(opt.getFlag('h'));

  // Reading again applies the file again.
  opt.setValue('i', "changed");
  EXPECT_TRUE(opt.processFile());
  EXPECT_STREQ(opt.getValue("input_file"), "other.txt");
}

struct RcCase {
  const char* what;
  // A std::string so that rows can hold NUL bytes; those rows use the s suffix, which keeps the
  // full length of the literal.
  std::string content;
  std::map<std::string, std::string> values;  // options not listed: null
  bool help;
  std::string verbose;
};

TEST(OptionParserResourceFile, LineForms) {
  // A line needs at least three characters with the delimiter strictly inside to carry a value.
  // "s:5" just qualifies, while "s:", ":5" and "help:" are taken whole as flag names and refused.
  // A NUL inside a line leaves that line without its line feed in the text read, so it is dropped.
  // Only spaces are trimmed: a carriage return stays, which makes "help\r" an unknown flag but
  // "a.txt\r" a valid value.
  const RcCase cases[] = {
      {"empty file", "", {}, false, ""},
      {"last line without line end", "input_file : a.txt", {}, false, ""},
      {"comment and empty lines",
       "# input_file : a\n\n\n#\nsample:1\n",
       {{"sample", "1"}},
       false,
       ""},
      {"carriage-return line ends",
       "input_file : a.txt\r\nhelp\r\n",
       {{"input_file", "a.txt\r"}},
       false,
       kUnknownRc + "help\r\n"},
      {"NUL byte ends the text",
       "sample : 1\n\0input_file : x\n"s,
       {{"sample", "1"}},
       false,
       ""},
      {"NUL byte inside a line drops that line",
       "sample : 1\ninput_file : x\0y\n"s,
       {{"sample", "1"}},
       false,
       ""},
      {"blanks before '#' make no comment",
       "  # note\n",
       {},
       false,
       kUnknownRc + "# note\n"},
      {"remark stays part of the value",
       "input_file : a.txt # remark \n",
       {{"input_file", "a.txt # remark"}},
       false,
       ""},
      {"cut at the first delimiter",
       "input_file : a:b\n",
       {{"input_file", "a:b"}},
       false,
       ""},
      {"three characters", "s:5\n", {{"sample", "5"}}, false, ""},
      {"delimiter first or last, or too short",
       "s:\n:5\nh\n:\nhelp:\n",
       {},
       true,
       kUnknownRc + "s:\n" + kUnknownRc + ":5\n" + kUnknownRc + ":\n" +
           kUnknownRc + "help:\n"},
      {"tab stays in the name",
       "input_file\t: data.txt\n",
       {},
       false,
       kUnknownRc + "input_file\t\n"},
      {"tab stays in the value",
       "sample :\t7\t\n",
       {{"sample", "\t7\t"}},
       false,
       ""},
      {"blank line is an empty flag name",
       "   \n",
       {},
       false,
       kUnknownRc + "\n"},
      {"value of blanks only is empty",
       "input_file :    \n",
       {{"input_file", ""}},
       false,
       ""},
      {"empty name", "   : x\n", {}, false, kUnknownRc + "\n"},
      {"blanks inside stay",
       "  input_file  :  my data.txt  \n",
       {{"input_file", "my data.txt"}},
       false,
       ""},
      {"case counts",
       "Input_file : a\nHELP\n",
       {},
       false,
       kUnknownRc + "Input_file\n" + kUnknownRc + "HELP\n"},
      {"later line wins", "s : 1\nsample : 2\n", {{"sample", "2"}}, false, ""},
      {"one-character names: characters, then long names",
       "h\nx : 7\nq\ni : in.txt\n",
       {{"x", "7"}, {"input_file", "in.txt"}},
       true,
       ""},
      {"kinds the file does not accept",
       "i\nhelp : yes\ncmd : 1\ncflag\nc\n",
       {},
       false,
       kUnknownRc + "i\n" + kUnknownRc + "help\n" + kUnknownRc + "cmd\n" +
           kUnknownRc + "cflag\n" + kUnknownRc + "c\n"},
  };

  TempDir dir;
  int index = 0;
  for (const RcCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The running index gives each row a file of its own in the shared directory.
    const std::string file =
        dir.write("case" + std::to_string(index++) + ".rc", c.content);
    OptionParser opt;
    declareRcExample(opt);
    opt.setFileOption("x");       // a one-character long name
    opt.setFileFlag('q');         // a character alone
    opt.setCommandOption("cmd");  // not accepted from a file
    opt.setCommandFlag("cflag", 'c');
    opt.setVerbose();
    CoutCapture capture;
    EXPECT_TRUE(opt.processFile(file.c_str()));
    EXPECT_EQ(capture.text(), c.verbose);
    // cmd is included to prove that it stays null: it is a command-line option, so "cmd : 1" in a
    // file must not set it.
    for (const char* name : {"input_file", "sample", "x", "cmd"}) {
      SCOPED_TRACE(name);
      const auto expected = c.values.find(name);
      EXPECT_EQ(orNull(opt.getValue(name)),
                expected == c.values.end() ? "(null)"
                                           : "\"" + expected->second + "\"");
    }
    EXPECT_EQ(opt.getFlag("help"), c.help);
    // Derives the expectation from the content and needs a line end in front of q. A new row with
    // q as its first line would not be recognised by this search.
    EXPECT_EQ(opt.getFlag('q'), c.content.find("\nq\n") != std::string::npos);
    EXPECT_FALSE(opt.getFlag("cflag"));
  }
}

TEST(OptionParserResourceFile, FilesThatCannotBeRead) {
  TempDir dir;
  {
    SCOPED_TRACE("missing file, verbose on: nothing printed");
    OptionParser opt;
    declareRcExample(opt);
    opt.setVerbose();
    opt.autoUsagePrint(true);
    opt.addUsage("usage");
    CoutCapture capture;
    const std::string missing = dir.path() + "/missing.rc";
    EXPECT_FALSE(opt.processFile(missing.c_str()));
    EXPECT_EQ(opt.readFile(missing.c_str()), nullptr);
    // Verbose, automatic usage and a usage line are all set, so silence here shows that a missing
    // file triggers none of them.
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(opt.getValue("input_file"), nullptr);
  }
  {
    SCOPED_TRACE("a directory");
    OptionParser opt;
    declareRcExample(opt);
    EXPECT_FALSE(opt.processFile(dir.path().c_str()));
    EXPECT_EQ(opt.readFile(dir.path().c_str()), nullptr);
  }
  {
    SCOPED_TRACE("no path handed over: the store exists anyway");
    OptionParser opt;
    declareRcExample(opt);
    EXPECT_FALSE(opt.processFile());
    // processFile makes the store before it looks at the path, so it exists after the failed call.
    EXPECT_TRUE(opt.valueStoreReady());
    EXPECT_EQ(opt.readFile(), nullptr);
    EXPECT_FALSE(opt.processFile(nullptr));
  }
  {
    SCOPED_TRACE("nothing declared: the file is not read");
    OptionParser opt;
    const std::string file = dir.write("a.rc", "a : 1\n");
    EXPECT_FALSE(opt.processFile(file.c_str()));
    // The path is recorded even though the call fails for lack of declarations.
    EXPECT_TRUE(opt.FileSet());
    EXPECT_FALSE(opt.valueStoreReady());
  }
}

TEST(OptionParserResourceFile, ReadFileKeepsEveryByte) {
  TempDir dir;
  // Six bytes: a, carriage return, line feed, NUL, b, line feed. The s suffix is needed, since a
  // plain literal would be cut at the NUL.
  const std::string content = "a\r\n\0b\n"s;
  const std::string file = dir.write("bytes.rc", content);
  OptionParser opt;
  std::unique_ptr<char[]> text = opt.readFile(file.c_str());
  ASSERT_NE(text, nullptr);
  // Compares seven bytes, the content plus the terminator that readFile adds. The length is given
  // explicitly so that the comparison goes past the inner NUL.
  EXPECT_EQ(std::string(text.get(), content.size() + 1), content + '\0');
  EXPECT_FALSE(opt.consumeFile(nullptr));
}

TEST(OptionParserResourceFile, CustomCommentAndDelimiter) {
  TempDir dir;
  const std::string file =
      dir.write("custom.rc", "; a comment\ninput_file = a:b\n# no comment\n");
  OptionParser opt;
  declareRcExample(opt);
  // With ; as the comment character a line starting with # is ordinary text, here an unknown flag
  // name. With = as the delimiter the colon no longer cuts, so a:b stays whole.
  opt.setFileCommentChar(';');
  opt.setFileDelimiterChar('=');
  opt.setVerbose();
  CoutCapture capture;
  EXPECT_TRUE(opt.processFile(file.c_str()));
  EXPECT_STREQ(opt.getValue("input_file"), "a:b");
  EXPECT_EQ(capture.text(), kUnknownRc + "# no comment\n");
}

TEST(OptionParserResourceFile, LastSourceWins) {
  TempDir dir;
  const std::string file = dir.write("s.rc", "sample : 10\nhelp\n");
  Args args({"-s", "20"});
  {
    OptionParser opt;
    declareRcExample(opt);
    opt.processFile(file.c_str());
    opt.processCommandArgs(args.argc(), args.argv());
    EXPECT_STREQ(opt.getValue("sample"), "20");
    // The command line replaced only sample; a flag set by the file stays on, since the parse does
    // not clear the store.
    EXPECT_TRUE(opt.getFlag("help"));
  }
  {
    OptionParser opt;
    declareRcExample(opt);
    opt.processCommandArgs(args.argc(), args.argv());
    opt.processFile(file.c_str());
    EXPECT_STREQ(opt.getValue("sample"), "10");
  }
}

TEST(OptionParserResourceFile, ProcessLineLeavesTheCallersText) {
  OptionParser opt;
  declareRcExample(opt);
  const char text[] = " sample : 4 \nrest";
  // Twelve characters reach up to the blank after the 4, just before the line feed, so neither the
  // line feed nor "rest" is part of the line.
  opt.processLine(text, 12);
  EXPECT_STREQ(opt.getValue("sample"), "4");
  // Trimming writes NUL characters into its text. The unchanged array shows that this happened in
  // the parser's own copy.
  EXPECT_STREQ(text, " sample : 4 \nrest");
  opt.processLine(nullptr, 3);  // ignored
  opt.processLine("", 0);       // an empty flag name; no effect
  EXPECT_STREQ(opt.getValue("sample"), "4");
}

TEST(OptionParserResourceFile, Chomp) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},       {"   ", ""},           {"ab", "ab"}, {"  ab  ", "ab"},
      {"a b", "a b"}, {"\tx \t ", "\tx \t"}, {" x", "x"},  {"x ", "x"},
  };
  OptionParser opt;
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.in + "]");
    // chomp writes into the text it is given, so each row works on a copy. For "  ab  " it returns
    // the address of the a and puts a NUL in place of the first trailing blank.
    std::string buffer = c.in;
    char* start = opt.chomp(buffer.data());
    EXPECT_EQ(std::string(start), c.out);
    // The result points into the given buffer and is not a new allocation, so the caller has
    // nothing to free.
    EXPECT_GE(start, buffer.data());
  }
  EXPECT_EQ(opt.chomp(nullptr), nullptr);
}

}  // namespace
}  // namespace wp2d
