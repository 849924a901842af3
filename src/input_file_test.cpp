#include "input_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_compress.h"

namespace wp2d {
namespace {

const Compression kFormats[] = {Compression::kGzip, Compression::kZstd,
                                Compression::kXz, Compression::kBzip2};

// A file in a fresh temporary directory, removed with it.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    const char* tmp = std::getenv("TMPDIR");
    dir_ = std::string(tmp ? tmp : "/tmp") + "/wp2d-input-XXXXXX";
    if (mkdtemp(dir_.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = dir_ + "/in";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  ~TempFile() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

std::string sampleText(size_t lines) {
  std::string text = "region\tproduct\n";
  for (size_t i = 0; i < lines; ++i) {
    text += 'g';
    text += std::to_string(i % 1000);
    text += "\tv";
    text += std::to_string(i);
    text += "\t0.5\n";
  }
  return text;
}

// Everything the stream gives, read in pieces of `piece` bytes; "<error: X>"
// is appended when a read fails.
std::string readAll(InputStream* in, size_t piece) {
  std::string all;
  std::vector<char> buf(piece);
  for (;;) {
    size_t got = 0;
    std::string err;
    if (!in->read(buf.data(), piece, &got, &err))
      return all + "<error: " + err + ">";
    if (got == 0) return all;
    all.append(buf.data(), got);
  }
}

// The first format this build can decompress; kNone when there is none.
Compression someBuiltInFormat() {
  for (const Compression f : kFormats) {
    if (compressionBuiltIn(f)) return f;
  }
  return Compression::kNone;
}

// Feeds `bytes` into the write end of a pipe on a thread of its own, then
// closes it unless told to keep it open.
class PipeFeeder {
 public:
  PipeFeeder(std::string bytes, bool keepOpen) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    readFd_ = fds[0];
    writeFd_ = fds[1];
    thread_ = std::thread([this, bytes = std::move(bytes), keepOpen] {
      // A reader that has gone makes the write fail (EPIPE); the signal it
      // raises stays blocked on this thread.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n =
            ::write(writeFd_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      if (!keepOpen) closeWriteEnd();
    });
  }
  ~PipeFeeder() {
    if (readFd_ >= 0) ::close(readFd_);  // a writer still writing stops
    thread_.join();
    closeWriteEnd();
  }
  void closeWriteEnd() {
    const int fd = writeFd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  std::string path() const { return "/dev/fd/" + std::to_string(readFd_); }

 private:
  int readFd_ = -1;
  std::atomic<int> writeFd_{-1};
  std::thread thread_;
};

TEST(InputStream, PlainFilesAreReadAsTheyAre) {
  const std::string text = sampleText(50000);
  TempFile file(text);
  for (const size_t piece : {size_t{1} << 20, size_t{4093}}) {
    InputStream in;
    bool notOpened = true;
    std::string err;
    ASSERT_TRUE(in.open(file.path(), &notOpened, &err)) << err;
    EXPECT_EQ(in.size(), text.size());
    EXPECT_EQ(in.compression(), Compression::kNone);
    EXPECT_TRUE(readAll(&in, piece) == text);
  }
  // Through a pipe, whose first bytes are looked at before they are handed
  // out, in every piece size around that look.
  for (size_t piece = 1; piece <= kCompressionMagicBytes + 2; ++piece) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    PipeFeeder feeder(text.substr(0, 5000), false);
    InputStream in;
    bool notOpened = true;
    std::string err;
    ASSERT_TRUE(in.open(feeder.path(), &notOpened, &err)) << err;
    EXPECT_EQ(in.size(), 0u);
    EXPECT_EQ(readAll(&in, piece), text.substr(0, 5000));
    EXPECT_EQ(in.compression(), Compression::kNone);
  }
}

TEST(InputStream, CompressedInputIsDecompressed) {
  const std::string text = sampleText(500000);  // over the pipe's 8 MiB
  for (const Compression f : kFormats) {
    if (!compressionBuiltIn(f)) continue;
    SCOPED_TRACE(compressionName(f));
    const std::string packed = compressForTest(f, text);
    TempFile file(packed);
    {
      InputStream in;
      bool notOpened = true;
      std::string err;
      ASSERT_TRUE(in.open(file.path(), &notOpened, &err)) << err;
      EXPECT_EQ(in.compression(), f);
      EXPECT_EQ(in.size(), 0u);  // not known ahead
      EXPECT_TRUE(readAll(&in, 3 << 20) == text);
    }
    {
      PipeFeeder feeder(packed, false);
      InputStream in;
      bool notOpened = true;
      std::string err;
      ASSERT_TRUE(in.open(feeder.path(), &notOpened, &err)) << err;
      EXPECT_EQ(in.compression(), Compression::kNone);  // not looked at yet
      EXPECT_TRUE(readAll(&in, 65536) == text);
      EXPECT_EQ(in.compression(), f);
    }
  }
}

TEST(InputStream, AFormatWithoutSupportFailsAtOpen) {
  for (const Compression f : kFormats) {
    if (compressionBuiltIn(f)) continue;
    SCOPED_TRACE(compressionName(f));
    const char* magic = f == Compression::kGzip   ? "\x1F\x8B\x08"
                        : f == Compression::kZstd ? "\x28\xB5\x2F\xFD"
                        : f == Compression::kXz   ? "\xFD"
                                                    "7zXZ"
                                                  : "BZh91AY&SY";
    std::string head(magic);
    if (f == Compression::kXz) head += std::string(1, '\0');
    TempFile file(head + "rest");
    InputStream in;
    bool notOpened = true;
    std::string err;
    EXPECT_FALSE(in.open(file.path(), &notOpened, &err));
    EXPECT_FALSE(notOpened);
    EXPECT_EQ(err, missingSupportReason(f));
  }
}

// "-" is standard input, read from where it stands: a file on it that was
// partly read already gives the rest, and its size is that of the rest.
TEST(InputStream, StandardInputIsReadFromWhereItStands) {
  const std::string text = sampleText(1000);
  const Compression f = someBuiltInFormat();
  std::vector<std::pair<std::string, std::string>> cases = {{"plain", text}};
  if (f != Compression::kNone) {
    cases.emplace_back(compressionName(f), compressForTest(f, text));
  }
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const std::string skipped = "skipped\n";
    TempFile file(skipped + bytes);
    const int fd = ::open(file.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, static_cast<off_t>(skipped.size()), SEEK_SET),
              static_cast<off_t>(skipped.size()));
    const int saved = dup(STDIN_FILENO);
    ASSERT_EQ(dup2(fd, STDIN_FILENO), STDIN_FILENO);
    {
      InputStream in;
      bool notOpened = true;
      std::string err;
      ASSERT_TRUE(in.open("-", &notOpened, &err)) << err;
      EXPECT_EQ(in.size(), name == "plain" ? bytes.size() : 0u);
      EXPECT_TRUE(readAll(&in, 4096) == text);
    }
    // Standard input stays open.
    EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFD), 0);
    dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::close(fd);
  }
}

// Destroys *in on another thread and says whether that ended in good time;
// if not, `unblock` is called so that it can end.
bool destroyedInTime(std::unique_ptr<InputStream>* in,
                     const std::function<void()>& unblock) {
  auto done = std::async(std::launch::async, [in] { in->reset(); });
  if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
    return true;
  }
  unblock();
  done.wait();
  return false;
}

// The decompressing thread ends with the stream, however the caller stops:
// while it waits for room in a full pipe, while it waits on an input that
// says nothing, and after the data failed.
// A pipe is made large, so that it is read in large pieces; its bytes are
// read as ever.
TEST(InputStream, APipeIsMadeLarger) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int before = fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_EQ(::write(fds[1], "a\tb\t1\n", 6), 6);
  ::close(fds[1]);
  {
    InputStream in;
    bool notOpened = true;
    std::string err;
    ASSERT_TRUE(in.open("/dev/fd/" + std::to_string(fds[0]), &notOpened, &err))
        << err;
    // The same pipe, whichever descriptor asks.
    const int after = fcntl(fds[0], F_GETPIPE_SZ);
    // Unless the system's limit is lower for this user.
    if (geteuid() == 0 || after != before) {
      EXPECT_EQ(after, 1 << 20);
    }
    EXPECT_EQ(readAll(&in, 100), "a\tb\t1\n");
  }
  ::close(fds[0]);
}

TEST(InputStream, TheThreadEndsOnEveryWayOut) {
  const Compression f = someBuiltInFormat();
  if (f == Compression::kNone) GTEST_SKIP() << "no format built in";
  const std::string packed = compressForTest(f, sampleText(600000));

  {
    SCOPED_TRACE("the caller stops reading early");
    TempFile file(packed);
    auto in = std::make_unique<InputStream>();
    bool notOpened = true;
    std::string err;
    ASSERT_TRUE(in->open(file.path(), &notOpened, &err)) << err;
    char buf[100];
    size_t got = 0;
    ASSERT_TRUE(in->read(buf, sizeof buf, &got, &err)) << err;
    EXPECT_TRUE(destroyedInTime(&in, [] {}));
  }
  {
    SCOPED_TRACE("the input stalls");
    // A start that decodes to less than the pipe holds, so that the
    // thread waits for input, not for room.
    PipeFeeder feeder(packed.substr(0, 4096), true);
    auto in = std::make_unique<InputStream>();
    bool notOpened = true;
    std::string err;
    ASSERT_TRUE(in->open(feeder.path(), &notOpened, &err)) << err;
    char buf[100];
    size_t got = 0;
    ASSERT_TRUE(in->read(buf, sizeof buf, &got, &err)) << err;
    EXPECT_TRUE(destroyedInTime(&in, [&] { feeder.closeWriteEnd(); }));
  }
  {
    SCOPED_TRACE("the data failed");
    std::string damaged = packed.substr(0, packed.size() / 2);
    TempFile file(damaged);
    auto in = std::make_unique<InputStream>();
    bool notOpened = true;
    std::string err;
    ASSERT_TRUE(in->open(file.path(), &notOpened, &err)) << err;
    const std::string all = readAll(in.get(), 1 << 20);
    EXPECT_EQ(all.substr(all.rfind('<')), std::string("<error: the ") +
                                              compressionName(f) +
                                              " data is truncated>");
    EXPECT_TRUE(destroyedInTime(&in, [] {}));
  }
}

// After the caller stopped at a bad line, damage further on in compressed
// data is what gets reported; sound data and plain input keep the line.
TEST(InputStream, DamageAfterABadLineIsReportedInstead) {
  const Compression f = someBuiltInFormat();
  if (f == Compression::kNone) GTEST_SKIP() << "no format built in";
  const std::string text = sampleText(100000);
  const std::string packed = compressForTest(f, text);
  const std::string badLine = "Error: in, line 2: bad";
  const struct {
    const char* what;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"truncated", packed.substr(0, packed.size() - 1),
       std::string("Error: reading the input file in failed: the ") +
           compressionName(f) + " data is truncated"},
      {"sound", packed, badLine},
      {"plain", text, badLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile file(c.bytes);
    InputStream in;
    bool notOpened = true;
    std::string err;
    ASSERT_TRUE(in.open(file.path(), &notOpened, &err)) << err;
    char buf[4096];
    size_t got = 0;
    ASSERT_TRUE(in.read(buf, sizeof buf, &got, &err)) << err;
    std::string line = badLine;
    in.checkDataAfterError("in", &line);
    EXPECT_EQ(line, c.want);
  }
}

}  // namespace
}  // namespace wp2d
