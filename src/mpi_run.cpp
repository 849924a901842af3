#include "mpi_run.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "big_array.h"
#include "chunk_source.h"
#include "columns.h"
#include "compression.h"
#include "console.h"
#include "draws.h"
#include "input_file.h"
#include "loader.h"
#include "mpi_exchange.h"
#include "output_file.h"
#include "pipeline.h"
#include "row_routing.h"
#include "row_scan.h"
#include "writer.h"

namespace wp2d {
namespace {

constexpr uint64_t kNone = UINT64_MAX;
// A process holds its output slice in memory up to this, beyond it in a
// scratch file.
constexpr size_t kHeldInMemory = size_t{64} << 20;
// The most bytes one collective write carries.
constexpr size_t kWriteBlock = size_t{8} << 20;
// Segments whose offsets one collective operation computes.
constexpr size_t kOffsetBatch = size_t{1} << 20;

std::string readError(const std::string& fileName, const std::string& why) {
  return "Error: reading the input file " + fileName + " failed: " + why;
}

// Opens the input on this process; returns its error line, or "".
std::string openInput(const Settings& settings, unsigned processes,
                      InputStream* input) {
  const std::string& name = settings.inputFileName;
  bool notOpened = false;
  std::string reason;
  if (!input->open(name, &notOpened, &reason)) {
    return notOpened ? "Error: input file could not be opened"
                     : readError(name, reason);
  }
  const std::string n = std::to_string(processes);
  if (name == "-" || !input->regular()) {
    return "Error: " + name + " is not a regular file: a run of " + n +
           " processes reads its input in " + n +
           " parts, so it cannot read standard input, a pipe or a device; "
           "give it a file, or run one process";
  }
  if (input->compression() != Compression::kNone) {
    return "Error: " + name + " is compressed with " +
           compressionName(input->compression()) + ": a run of " + n +
           " processes reads its input in " + n +
           " parts and cannot decompress it; decompress it first, or run "
           "one process";
  }
  return std::string();
}

// Columns chosen by name, looked up in the input's header line as the
// loader does it (after the checks of the input's first chunk). Returns
// the error line, or "" with options->columns resolved.
std::string resolveColumnsByName(const InputStream& input, uint64_t size,
                                 const std::string& fileName,
                                 ReadOptions* options) {
  uint64_t position = 0;
  ChunkSource source(
      [&](char* buf, size_t n, size_t* got, std::string* err) {
        if (n > size - position) n = static_cast<size_t>(size - position);
        if (!input.readAt(buf, n, position, got, err)) return false;
        position += *got;
        return true;
      },
      chunkSizeFor(size, 1));
  BigArray<char> buffer;
  Chunk chunk;
  std::string reason;
  bool failed = false;
  std::vector<std::string> header;
  if (source.next(&buffer, &chunk, &reason, &failed)) {
    const std::string problem =
        wholeFileProblem(buffer.data(), chunk.begin + chunk.size,
                         options->fieldDelimiter, fileName);
    if (!problem.empty()) return problem;
    header = firstLineFields(buffer.data() + chunk.begin, chunk.size,
                             options->fieldDelimiter);
  } else if (failed) {
    return readError(fileName, reason);
  }
  std::string err;
  if (!resolveColumns(header, fileName, &options->columns, &err)) return err;
  return std::string();
}

// The decisions of sampleGroups() taken by every process together; each
// replicate's end in the held output is noted as it is drawn.
class MpiPeers : public RunPeers {
 public:
  MpiPeers(const Comm& comm, const HeldOutput* held,
           std::vector<uint64_t>* segmentEnds)
      : comm_(comm), held_(held), ends_(segmentEnds) {}

  bool anyBuildFailed(bool here) override { return comm_.any(here); }
  uint64_t valuesBefore(uint64_t here) override {
    return comm_.sumBefore(here);
  }
  bool anyDrawFailed(uint32_t /*replicate*/, bool here) override {
    ends_->push_back(held_->size());
    return comm_.any(here);
  }
  bool replicatesApart() const override { return true; }

 private:
  const Comm& comm_;
  const HeldOutput* held_;
  std::vector<uint64_t>* ends_;
};

// The reason an MPI-IO call gives, in the words of the system's errors
// where the class says which one it is.
std::string mpiIoReason(int code) {
  int cls = 0;
  MPI_Error_class(code, &cls);
  int e = 0;
  if (cls == MPI_ERR_NO_SPACE) e = ENOSPC;
  if (cls == MPI_ERR_QUOTA) e = EDQUOT;
  if (cls == MPI_ERR_ACCESS) e = EACCES;
  if (cls == MPI_ERR_READ_ONLY) e = EROFS;
  if (cls == MPI_ERR_NO_SUCH_FILE) e = ENOENT;
  if (cls == MPI_ERR_FILE_IN_USE) e = EBUSY;
  if (cls == MPI_ERR_IO) e = EIO;
  if (e != 0) return std::strerror(e);
  char text[MPI_MAX_ERROR_STRING];
  int length = 0;
  MPI_Error_string(code, text, &length);
  return std::string(text, static_cast<size_t>(length));
}

// A process's output slice as segments, one per replicate drawn: segment j
// is bytes [ends[j - 1], ends[j]) of what the process held.
struct Segments {
  std::vector<uint64_t> ends;
  uint64_t begin(size_t j) const { return j == 0 ? 0 : ends[j - 1]; }
  uint64_t size(size_t j) const { return ends[j] - begin(j); }
};

// Feeds held output to `write` segment by segment: each call carries bytes
// of one segment only, at most kWriteBlock of them, so a segment of s bytes
// takes ceil(s / kWriteBlock) calls; segment j's bytes go to offsets[j]
// and on.
class SegmentFeeder {
 public:
  using WriteFn = std::function<bool(uint64_t offset, const char* data,
                                     size_t size, std::string* err)>;
  SegmentFeeder(const Segments& segments, const std::vector<uint64_t>& offsets,
                WriteFn write)
      : segments_(segments), offsets_(offsets), write_(std::move(write)) {
    staged_.reserve(kWriteBlock);
  }

  // The ByteSink of HeldOutput::replay.
  bool add(const char* data, size_t size, std::string* err) {
    while (size > 0) {
      while (segment_ < segments_.ends.size() &&
             position_ == segments_.ends[segment_]) {
        ++segment_;
      }
      if (segment_ == segments_.ends.size()) {
        *err = "more output than its segments";
        return false;
      }
      if (staged_.empty()) {
        stagedAt_ =
            offsets_[segment_] + (position_ - segments_.begin(segment_));
      }
      const size_t take = static_cast<size_t>(
          std::min<uint64_t>({size, kWriteBlock - staged_.size(),
                              segments_.ends[segment_] - position_}));
      staged_.append(data, take);
      data += take;
      size -= take;
      position_ += take;
      if (staged_.size() == kWriteBlock ||
          position_ == segments_.ends[segment_]) {
        const bool ok = write_(stagedAt_, staged_.data(), staged_.size(), err);
        staged_.clear();
        if (!ok) return false;
      }
    }
    return true;
  }

  // The calls a slice of these segments takes.
  static uint64_t callsFor(const Segments& segments) {
    uint64_t calls = 0;
    for (size_t j = 0; j < segments.ends.size(); ++j) {
      calls += (segments.size(j) + kWriteBlock - 1) / kWriteBlock;
    }
    return calls;
  }

 private:
  const Segments& segments_;
  const std::vector<uint64_t>& offsets_;
  WriteFn write_;
  std::string staged_;
  uint64_t stagedAt_ = 0;
  uint64_t position_ = 0;
  size_t segment_ = 0;
};

// Where each segment of this process goes in the output: after the whole of
// the segments before it (of every process) and the same segment of the
// processes before this one.
std::vector<uint64_t> segmentOffsets(const Comm& comm,
                                     const Segments& segments) {
  std::vector<uint64_t> offsets(segments.ends.size());
  uint64_t base = 0;
  for (size_t from = 0; from < segments.ends.size(); from += kOffsetBatch) {
    const size_t to = std::min(segments.ends.size(), from + kOffsetBatch);
    std::vector<uint64_t> before, totals;
    for (size_t j = from; j < to; ++j) before.push_back(segments.size(j));
    comm.sumBefore(&before, &totals);
    for (size_t j = from; j < to; ++j) {
      offsets[j] = base + before[j - from];
      base += totals[j - from];
    }
  }
  return offsets;
}

// Reads this process's slice back from the file at `path` and, where it
// differs (a write that an MPI-IO layer took for complete although it was
// cut short, as Open MPI's OMPIO does on a full disk), writes it again with
// plain writes, whose failure names its cause, and syncs. Returns "" or the
// reason.
std::string checkSlice(const std::string& path, HeldOutput* held,
                       const Segments& segments,
                       const std::vector<uint64_t>& offsets) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  std::string reason;
  bool differs = false;
  std::string read(kWriteBlock, '\0');
  SegmentFeeder compare(
      segments, offsets,
      [&](uint64_t offset, const char* data, size_t size, std::string*) {
        for (size_t done = 0; done < size && !differs;) {
          const ssize_t n = ::pread(fd, read.data(), size - done,
                                    static_cast<off_t>(offset + done));
          if (n < 0 && errno == EINTR) continue;
          differs = n <= 0 || std::memcmp(read.data(), data + done,
                                          static_cast<size_t>(n)) != 0;
          done += n > 0 ? static_cast<size_t>(n) : 0;
        }
        return !differs;
      });
  std::string err;
  if (!held->replay([&](const char* p, size_t n,
                        std::string* e) { return compare.add(p, n, e); },
                    &err) &&
      !differs) {
    reason = err;
  }
  if (differs) {
    SegmentFeeder rewrite(
        segments, offsets,
        [fd](uint64_t offset, const char* data, size_t size, std::string* e) {
          for (size_t done = 0; done < size;) {
            const ssize_t n = ::pwrite(fd, data + done, size - done,
                                       static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
              *e =
                  n < 0 ? std::strerror(errno) : "the file takes no more bytes";
              return false;
            }
            done += static_cast<size_t>(n);
          }
          return true;
        });
    if (!held->replay([&](const char* p, size_t n,
                          std::string* e) { return rewrite.add(p, n, e); },
                      &reason)) {
      // reason says why
    } else if (::fdatasync(fd) != 0) {
      reason = std::strerror(errno);
    }
  }
  if (::close(fd) != 0 && reason.empty()) reason = std::strerror(errno);
  return reason;
}

// Writes every process's slice into the shared temporary file at `path`
// with collective MPI-IO writes, then checks it (checkSlice()). Returns ""
// or this process's reason.
std::string writeShared(const Comm& comm, const std::string& path,
                        HeldOutput* held, const Segments& segments) {
  const std::vector<uint64_t> offsets = segmentOffsets(comm, segments);
  const uint64_t calls = comm.maximum(SegmentFeeder::callsFor(segments));
  std::string reason;
  MPI_File file;
  const int opened = MPI_File_open(MPI_COMM_WORLD, path.c_str(),
                                   MPI_MODE_WRONLY, MPI_INFO_NULL, &file);
  if (opened != MPI_SUCCESS) reason = mpiIoReason(opened);
  if (comm.any(opened != MPI_SUCCESS)) {
    if (opened == MPI_SUCCESS) MPI_File_close(&file);
    return reason.empty() ? "another process could not open it" : reason;
  }
  uint64_t made = 0;
  const auto writeAt = [&](uint64_t offset, const char* data, size_t size,
                           std::string* err) {
    ++made;
    MPI_Status status;
    const int rc =
        MPI_File_write_at_all(file, static_cast<MPI_Offset>(offset), data,
                              static_cast<int>(size), MPI_BYTE, &status);
    if (rc != MPI_SUCCESS) {
      *err = mpiIoReason(rc);
      return false;
    }
    int count = 0;
    MPI_Get_count(&status, MPI_BYTE, &count);
    if (static_cast<size_t>(count) != size) {
      *err = "the file takes no more bytes";
      return false;
    }
    return true;
  };
  SegmentFeeder feeder(segments, offsets, writeAt);
  std::string err;
  if (!held->replay([&feeder](const char* p, size_t n,
                              std::string* e) { return feeder.add(p, n, e); },
                    &err)) {
    reason = err;
  }
  // Every process makes as many collective calls as the busiest one.
  while (made < calls) {
    std::string late;
    if (!writeAt(0, nullptr, 0, &late) && reason.empty()) reason = late;
  }
  const int synced = MPI_File_sync(file);
  if (synced != MPI_SUCCESS && reason.empty()) reason = mpiIoReason(synced);
  const int closed = MPI_File_close(&file);
  if (closed != MPI_SUCCESS && reason.empty()) reason = mpiIoReason(closed);
  if (!reason.empty()) return reason;
  return checkSlice(path, held, segments, offsets);
}

// Hands every process's slice to process 0, which writes them, segment by
// segment and process by process, to the output written in place. Returns
// "" or this process's reason.
std::string writeThroughFirst(const Comm& comm, OutputFile* output,
                              HeldOutput* held, const Segments& segments) {
  std::string reason;
  const size_t count = segments.ends.size();
  if (comm.first()) {
    // Segment j of every other process follows this one's segment j.
    std::string buffer;
    const auto fromOthers = [&](size_t /*segment*/) {
      for (unsigned r = 1; r < comm.size(); ++r) {
        for (uint64_t left = comm.receiveWord(r); left > 0;) {
          comm.receive(r, &buffer);
          left -= std::min<uint64_t>(left, buffer.size());
          std::string e;
          if (reason.empty() &&
              !output->write(buffer.data(), buffer.size(), &e)) {
            reason = e;
          }
        }
      }
    };
    size_t segment = 0;
    uint64_t position = 0;
    std::string err;
    const bool replayed = held->replay(
        [&](const char* p, size_t n, std::string* e) {
          while (n > 0) {
            while (segment < count && position == segments.ends[segment]) {
              fromOthers(segment++);
            }
            if (segment == count) {
              *e = "more output than its segments";
              return false;
            }
            const size_t take = static_cast<size_t>(
                std::min<uint64_t>(n, segments.ends[segment] - position));
            std::string w;
            if (reason.empty() && !output->write(p, take, &w)) reason = w;
            p += take;
            n -= take;
            position += take;
          }
          return true;
        },
        &err);
    if (!replayed && reason.empty()) reason = err;
    // (A failed replay cannot be made up for here; the others still send.)
    while (segment < count) fromOthers(segment++);
    return reason;
  }
  // Another process: each segment's size, then its bytes.
  size_t segment = 0;
  uint64_t position = 0;
  bool announced = false;
  const auto announce = [&] {
    while (segment < count && !announced) {
      comm.sendWord(segments.size(segment), 0);
      announced = true;
      if (segments.size(segment) == 0) {
        ++segment;
        announced = false;
      }
    }
  };
  std::string err;
  const bool replayed = held->replay(
      [&](const char* p, size_t n, std::string* e) {
        while (n > 0) {
          announce();
          if (segment == count) {
            *e = "more output than its segments";
            return false;
          }
          const size_t take = static_cast<size_t>(
              std::min<uint64_t>(n, segments.ends[segment] - position));
          comm.send(p, take, 0);
          p += take;
          n -= take;
          position += take;
          if (position == segments.ends[segment]) {
            ++segment;
            announced = false;
          }
        }
        return true;
      },
      &err);
  if (!replayed) reason = err;
  // What a failed replay left unsent is sent as zeros, so that process 0
  // gets every byte it was promised (the run fails all the same).
  const std::string zeros(kWriteBlock, '\0');
  for (;;) {
    announce();
    if (segment == count) break;
    const size_t take = static_cast<size_t>(
        std::min<uint64_t>(kWriteBlock, segments.ends[segment] - position));
    comm.send(zeros.data(), take, 0);
    position += take;
    if (position == segments.ends[segment]) {
      ++segment;
      announced = false;
    }
  }
  return reason;
}

std::string absolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return path;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return cwd + (cwd.back() == '/' ? "" : "/") + path;
}

// The run's stages on every process; returns false with *err (on process 0:
// the error line) when the run fails. Every decision that ends the run is
// taken by every process together.
bool runOnEveryProcess(const Settings& settings, const Comm& comm,
                       WorkerPool* pool, std::string* err) {
  const std::string& fileName = settings.inputFileName;
  std::string dim1Header = "Dim1";
  std::string dim2Header = "Dim2";

  say("Loading input..");
  InputStream input;
  {
    std::string problem = openInput(settings, comm.size(), &input);
    if (comm.first(problem.empty() ? kNone : comm.rank(), &problem) != kNone) {
      *err = problem;
      return false;
    }
  }
  // Every process reads to the size the file had when the first of them
  // opened it; a file that shrinks meanwhile fails a read.
  const uint64_t size = comm.minimum(input.size());

  OutputFile output;
  uint64_t outputOpened = 1;
  uint64_t inPlace = 0;
  std::string sharedPath;
  if (comm.first()) {
    std::string reason;
    output.shareTemporaryFile("mpi");
    if (output.open(settings.outputFileName, &reason)) {
      output.dropReplacedPages(input.fd());
      inPlace = output.inPlace() ? 1 : 0;
      sharedPath = absolutePath(output.temporaryPath());
    } else {
      outputOpened = 0;
    }
  }
  comm.broadcast(&outputOpened);
  if (outputOpened == 0) {
    *err = "Error: file could not be opened for writing";
    return false;
  }
  comm.broadcast(&inPlace);
  comm.broadcast(&sharedPath);
  if (inPlace == 0 && !comm.first()) installOutputSignalHandlers();
  // From here on a failure leaves the target as it was.
  struct Abandon {
    OutputFile* output;
    ~Abandon() { output->abandon(); }
  } abandonUnlessCommitted{&output};

  ReadOptions options;
  options.fieldDelimiter = settings.fieldDelimiter;
  options.hasHeader = settings.inputFile_has_headers;
  options.columns = settings.columns;
  if (options.columns.set && options.columns.byName) {
    std::string problem;
    if (comm.first()) {
      problem = resolveColumnsByName(input, size, fileName, &options);
    }
    comm.broadcast(&problem);
    if (!problem.empty()) {
      *err = problem;
      return false;
    }
    for (size_t& index : options.columns.index) {
      uint64_t v = index;
      comm.broadcast(&v);
      index = static_cast<size_t>(v);
    }
  }

  // This process's lines: those that start in its share of the bytes.
  uint64_t begin = 0, end = 0;
  std::string shareProblem;
  {
    uint64_t nominalBegin, nominalEnd;
    nominalShare(size, comm.rank(), comm.size(), &nominalBegin, &nominalEnd);
    const ReadAtFn readAt = [&input](char* buf, size_t n, uint64_t at,
                                     size_t* got, std::string* e) {
      return input.readAt(buf, n, at, got, e);
    };
    std::string reason;
    if (!lineStartFrom(readAt, nominalBegin, size, &begin, &reason) ||
        !lineStartFrom(readAt, nominalEnd, size, &end, &reason)) {
      shareProblem = readError(fileName, reason);
      begin = end = 0;
    }
  }
  const std::vector<std::string> splitters =
      agreeOnSplitters(comm, input, begin, end, options);
  LoadedInput in;
  ShareFindings share;
  exchangeRows(comm, input, begin, end, options, splitters, fileName, pool, &in,
               &share);
  {
    // The first problem in file order: the first process with one, and
    // there as the loader decides it.
    if (!shareProblem.empty() && !share.failed) {
      share.failed = true;
      share.failLine = 0;
      share.failWhat = shareProblem;
    }
    const uint64_t linesBefore = comm.sumBefore(share.lines);
    std::string problem =
        !share.failed ? std::string()
        : share.failLine == 0
            ? share.failWhat
            : "Error: " + fileName + ", line " +
                  std::to_string(linesBefore + share.failLine) + ": " +
                  share.failWhat;
    if (comm.first(share.failed ? comm.rank() : kNone, &problem) != kNone) {
      *err = problem;
      return false;
    }
  }
  // The header names, from the process whose share starts the input.
  if (share.dim1Header) dim1Header = *share.dim1Header;
  if (share.dim2Header) dim2Header = *share.dim2Header;
  comm.broadcast(&dim1Header);
  comm.broadcast(&dim2Header);

  say("Sorting input data by " + dim1Header + " and then prob..");
  orderGroups(pool, &in);
  GroupSlice slice;
  slice.firstGroup = comm.sumBefore(in.groups());
  const uint64_t groups = comm.sum(in.groups());

  say("Aggregating data..");
  std::string budgetError;
  const bool drawing =
      settings.sampleCount > 0 &&
      checkDrawBudget(static_cast<size_t>(groups), settings.sampleCount,
                      settings.replicates, &budgetError);
  HeldOutput held(kHeldInMemory);
  const ByteSink toHeld = [&held](const char* p, size_t n, std::string* e) {
    return held.add(p, n, e);
  };
  OrderedOutput ordered(&toHeld);
  {
    OutputText header;  // process 0's slice starts the output
    if (comm.first()) outputHeader(settings, dim1Header, dim2Header, &header);
    ordered.deliver(0, &header, true);
  }
  Segments segments;
  MpiPeers peers(comm, &held, &segments.ends);
  GroupFindings found;
  sampleGroups(&in, settings, drawing, slice, pool, &peers, &ordered, &found);
  if (segments.ends.empty()) segments.ends.push_back(held.size());
  {
    std::string overflow =
        found.overflowAt == SIZE_MAX
            ? std::string()
            : overflowError(dim1Header, in.keyOfRank(found.overflowAt));
    std::string empty =
        found.emptyAt == SIZE_MAX
            ? std::string()
            : emptyError(dim1Header, in.keyOfRank(found.emptyAt));
    const uint64_t overflowAt = comm.first(
        found.overflowAt == SIZE_MAX ? kNone
                                     : slice.firstGroup + found.overflowAt,
        &overflow);
    const uint64_t emptyAt = comm.first(
        found.emptyAt == SIZE_MAX ? kNone : slice.firstGroup + found.emptyAt,
        &empty);
    if (overflowAt != kNone || emptyAt != kNone) {
      *err = overflowAt < emptyAt ? overflow : empty;
      return false;
    }
  }

  say("Sampling..");
  if (!budgetError.empty()) {
    *err = budgetError;
    return false;
  }
  {
    uint64_t at = kNone;
    std::string failure;
    if (found.failedAt != UINT64_MAX) {
      const uint64_t replicate = found.failedAt / in.groups();
      const auto group = static_cast<size_t>(found.failedAt % in.groups());
      at = replicate * groups + slice.firstGroup + group;
      failure = drawFailure(in.keyOfRank(group));
    }
    if (comm.first(at, &failure) != kNone) {
      *err = failure;
      return false;
    }
  }
  const uint64_t shortGroups = comm.sum(found.shortGroups);

  say("Printing output..");
  std::string reason;
  if (!ordered.ok(&reason) && reason.empty()) reason = "failed";
  if (comm.any(!reason.empty())) {
    comm.first(reason.empty() ? kNone : comm.rank(), &reason);
    *err = writeError(settings.outputFileName, reason, inPlace != 0);
    return false;
  }
  reason = inPlace != 0 ? writeThroughFirst(comm, &output, &held, segments)
                        : writeShared(comm, sharedPath, &held, segments);
  if (comm.first(reason.empty() ? kNone : comm.rank(), &reason) != kNone) {
    *err = writeError(settings.outputFileName, reason, inPlace != 0);
    return false;
  }
  uint64_t committed = 1;
  if (comm.first() && !output.commit(&reason)) {
    committed = 0;
    *err = writeError(settings.outputFileName, reason, inPlace != 0);
  }
  comm.broadcast(&committed);
  if (committed == 0) return false;
  printReport(settings, groups, dim1Header, dim2Header, shortGroups);
  holdReleasedMappings();  // given back by all workers together, after
  return true;
}

}  // namespace

int runDistributed(const Settings& settings, const Comm& comm) {
  int status = 0;
  {
    WorkerPool pool(settings.threads);
    std::string err;
    const bool ok = runOnEveryProcess(settings, comm, &pool, &err);
    returnHeldMappings(&pool);
    if (!ok) {
      complain(err);  // said by process 0 only
      status = 1;
    } else if (comm.first() && !chatterOk()) {
      complain("Error: the report could not be written to standard output");
      status = 1;
    }
  }
  return static_cast<int>(comm.maximum(static_cast<uint64_t>(status)));
}

}  // namespace wp2d
