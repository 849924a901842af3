/*
 * Recognises compressed input by its leading bytes and decodes it through whichever libraries were
 * compiled in. decompressPieces() drives the work in a loop: it fetches a piece of input, asks for
 * room, lets the format's decoder advance through both, and hands on the plain bytes. decompress()
 * is the same loop fed from a buffer of its own. The decoders hide each library behind one
 * contract, so the loop knows nothing of formats. A decoder keeps its state between calls, so
 * input and output may be cut at any byte.
 */
#include "compression.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(WP2D_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#elif defined(WP2D_HAVE_ZLIB)
#include <zlib.h>
#endif
#if defined(WP2D_HAVE_ZSTD)
#include <zstd.h>
#include <zstd_errors.h>
#endif
#if defined(WP2D_HAVE_LZMA)
#include <lzma.h>
#endif
#if defined(WP2D_HAVE_BZIP2)
#include <bzlib.h>
#endif

namespace wp2d {

// A head too short to show a whole signature counts as plain: bzip2 needs 10 bytes (4 of header, 6
// of block or end mark), so "BZh9" alone gives kNone.
Compression detectCompression(const void* head, size_t n) {
  static constexpr unsigned char kGzip[] = {0x1F, 0x8B};
  static constexpr unsigned char kZstd[] = {0x28, 0xB5, 0x2F, 0xFD};
  static constexpr unsigned char kSkippable[] = {0x2A, 0x4D, 0x18};
  static constexpr unsigned char kXz[] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
  static constexpr unsigned char kBzip2[] = {'B', 'Z', 'h'};
  static constexpr unsigned char kBzip2Block[] = {0x31, 0x41, 0x59,
                                                  0x26, 0x53, 0x59};
  static constexpr unsigned char kBzip2End[] = {0x17, 0x72, 0x45,
                                                0x38, 0x50, 0x90};
  const auto* b = static_cast<const unsigned char*>(head);
  const auto at = [&](size_t offset, const auto& magic) {
    // `magic` is a reference to the array, so sizeof is its length, not a pointer's. The length
    // test comes first and keeps memcmp within the n bytes given.
    return n >= offset + sizeof magic &&
           std::memcmp(b + offset, magic, sizeof magic) == 0;
  };
  if (at(0, kGzip)) return Compression::kGzip;
  if (at(0, kZstd)) return Compression::kZstd;
  // The low four bits of the first byte are free in a skippable frame, so 0x50 to 0x5F all match;
  // at() then checks the other three bytes.
  if (n >= 4 && (b[0] & 0xF0) == 0x50 && at(1, kSkippable)) {
    return Compression::kZstd;  // a skippable frame first
  }
  if (at(0, kXz)) return Compression::kXz;
  // Plain text may well start with "BZh" and a digit, so a block mark must follow too, or the end
  // mark, which comes at once in a stream of no bytes.
  if (at(0, kBzip2) && n >= 4 && b[3] >= '1' && b[3] <= '9' &&
      (at(4, kBzip2Block) || at(4, kBzip2End))) {
    return Compression::kBzip2;
  }
  return Compression::kNone;
}

const char* compressionName(Compression format) {
  switch (format) {
    case Compression::kGzip:
      return "gzip";
    case Compression::kZstd:
      return "zstd";
    case Compression::kXz:
      return "xz";
    case Compression::kBzip2:
      return "bzip2";
    case Compression::kNone:
      break;
  }
  return "";
}

namespace {

#if defined(WP2D_HAVE_ISAL) || defined(WP2D_HAVE_ZLIB)
// These constants must follow the same macros as the cases of makeDecoder(); otherwise
// compressionBuiltIn() would promise a format that decompressPieces() then refuses.
constexpr bool kGzipBuiltIn = true;
#else
constexpr bool kGzipBuiltIn = false;
#endif
#if defined(WP2D_HAVE_ZSTD)
constexpr bool kZstdBuiltIn = true;
#else
constexpr bool kZstdBuiltIn = false;
#endif
#if defined(WP2D_HAVE_LZMA)
constexpr bool kXzBuiltIn = true;
#else
constexpr bool kXzBuiltIn = false;
#endif
#if defined(WP2D_HAVE_BZIP2)
constexpr bool kBzip2BuiltIn = true;
#else
constexpr bool kBzip2BuiltIn = false;
#endif

}  // namespace

// True for kNone as well, since plain input needs no library.
bool compressionBuiltIn(Compression format) {
  switch (format) {
    case Compression::kGzip:
      return kGzipBuiltIn;
    case Compression::kZstd:
      return kZstdBuiltIn;
    case Compression::kXz:
      return kXzBuiltIn;
    case Compression::kBzip2:
      return kBzip2BuiltIn;
    case Compression::kNone:
      break;
  }
  return true;
}

// ISA-L is tested first, as for the includes and GzipDecoder, so with both macros defined the name
// is still that of the library in use.
const char* gzipLibrary() {
#if defined(WP2D_HAVE_ISAL)
  return "ISA-L";
#elif defined(WP2D_HAVE_ZLIB)
  return "zlib";
#else
  return "";
#endif
}

std::string missingSupportReason(Compression format) {
  const std::string name = compressionName(format);
  return "it is compressed with " + name +
         ", but this build of weightedpicker2d has no " + name + " support";
}

namespace {

// The bytes a decoder works on: input still to decode and room for output,
// both advanced as it goes.
struct Pieces {
  const unsigned char* in = nullptr;
  size_t inLeft = 0;
  char* out = nullptr;
  size_t outLeft = 0;
  bool last = false;  // no input follows `in`: the file ends there

  // n must not exceed inLeft, or the unsigned count wraps. Pointer and count move together, which
  // lets decompressPieces() work out its position from inLeft alone.
  void consumed(size_t n) {
    in += n;
    inLeft -= n;
  }
  void produced(size_t n) {
    out += n;
    outLeft -= n;
  }
};

enum class Step {
  kMore,  // wants more input (inLeft is 0) or more room (outLeft is 0)
  kEnd,   // the data ended cleanly: `last`, all input taken, all output out
  kFail,  // *err says why
};

// One format's decoder. decode() goes on until it has taken every input
// byte or filled every byte of room, so kMore comes with inLeft == 0 (never
// when `last`) or outLeft == 0.
class Decoder {
 public:
  // Only the pointer is kept, so the name must outlive the decoder; the subclasses pass string
  // literals.
  explicit Decoder(const char* name) : name_(name) {}
  virtual ~Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  virtual Step decode(Pieces* p, std::string* err) = 0;

 protected:
  // Returns kFail so that decode() can set the reason and leave in one statement. The text reads,
  // for example, "the gzip data is truncated".
  Step fail(std::string* err, const std::string& what) const {
    *err = "the " + std::string(name_) + " data " + what;
    return Step::kFail;
  }
  Step truncated(std::string* err) const { return fail(err, "is truncated"); }
  Step corrupt(std::string* err) const { return fail(err, "is corrupt"); }
  Step trailing(std::string* err) const {
    return fail(err, "is followed by bytes that are not " + std::string(name_) +
                         " data");
  }
  Step outOfMemory(std::string* err) const {
    *err =
        "out of memory while decompressing the " + std::string(name_) + " data";
    return Step::kFail;
  }
  // After a call that left input and room and made no progress: there is
  // nothing more the library can do, so the data must be bad.
  Step stuck(std::string* err) const { return corrupt(err); }

  // Whether the input left starts like `magic` as far as it goes.
  static bool startsLike(const Pieces& p, const char* magic, size_t size) {
    // With a single byte left only that byte is compared, so a signature split between two pieces
    // passes here and the library judges the rest.
    const size_t n = std::min(p.inLeft, size);
    return std::memcmp(p.in, magic, n) == 0;
  }

  // Sizes for libraries that count in 32 bits.
  static uint32_t clamp32(size_t n) {
    // A larger count is not lost: decode() loops and offers what remains on the next round.
    return static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX));
  }

 private:
  const char* name_;
};

#if defined(WP2D_HAVE_ISAL)

// gzip through ISA-L: one member after another, each header parsed and each
// trailer's checksum checked by the library.
class GzipDecoder : public Decoder {
 public:
  GzipDecoder() : Decoder("gzip"), state_(new inflate_state) {
    isal_inflate_init(state_.get());
  }

  // inMember_ is false only before the first member and between members. Input that ends there is
  // complete if a member was decoded; an input of no bytes at all is truncated.
  Step decode(Pieces* p, std::string* err) override {
    inflate_state* const s = state_.get();
    for (;;) {
      if (!inMember_) {
        if (p->inLeft == 0) {
          if (!p->last) return Step::kMore;
          return anyMember_ ? Step::kEnd : truncated(err);
        }
        // Checked only after a complete member, to tell foreign bytes behind good data from a bad
        // start, which the library reports as corrupt.
        if (anyMember_ && !startsLike(*p, "\x1F\x8B", 2)) return trailing(err);
        isal_inflate_reset(s);
        // Makes ISA-L expect the gzip header and trailer rather than bare deflate data.
        s->crc_flag = ISAL_GZIP;
        inMember_ = true;
      }
      if (p->outLeft == 0) return Step::kMore;
      const uint32_t in = clamp32(p->inLeft);
      const uint32_t out = clamp32(p->outLeft);
      s->next_in = const_cast<uint8_t*>(p->in);
      s->avail_in = in;
      s->next_out = reinterpret_cast<uint8_t*>(p->out);
      s->avail_out = out;
      const int ret = isal_inflate(s);
      p->consumed(in - s->avail_in);
      p->produced(out - s->avail_out);
      if (ret != ISAL_DECOMP_OK) return corrupt(err);
      // Must come before the tests below: a member may end exactly where the input does, and would
      // otherwise be called truncated.
      if (s->block_state == ISAL_BLOCK_FINISH) {
        inMember_ = false;
        anyMember_ = true;
        continue;
      }
      // Full room is tested before used-up input, because the library may still hold output when
      // it has taken the last byte; that is not yet a truncation.
      if (p->outLeft == 0) return Step::kMore;
      if (p->inLeft == 0) return p->last ? truncated(err) : Step::kMore;
      // Neither side moved although both had bytes to offer; without this test the loop would spin
      // forever.
      if (s->avail_in == in && s->avail_out == out) return stuck(err);
    }
  }

 private:
  std::unique_ptr<inflate_state> state_;
  bool inMember_ = false;
  bool anyMember_ = false;
};

#elif defined(WP2D_HAVE_ZLIB)

// gzip through zlib: one member after another.
class GzipDecoder : public Decoder {
 public:
  GzipDecoder() : Decoder("gzip") {
    // Zeroed allocator fields make zlib use its own default allocation functions.
    std::memset(&z_, 0, sizeof z_);
    // 16 + 15: a gzip wrapper around a window of up to 32 KiB.
    if (inflateInit2(&z_, 16 + 15) != Z_OK) throw std::bad_alloc();
  }
  ~GzipDecoder() override { inflateEnd(&z_); }

  Step decode(Pieces* p, std::string* err) override {
    for (;;) {
      if (!inMember_) {
        if (p->inLeft == 0) {
          if (!p->last) return Step::kMore;
          return anyMember_ ? Step::kEnd : truncated(err);
        }
        if (anyMember_ && !startsLike(*p, "\x1F\x8B", 2)) return trailing(err);
        // Starts the next member on the state already allocated; for the first member it merely
        // repeats the initial state.
        if (inflateReset(&z_) != Z_OK) return corrupt(err);
        inMember_ = true;
      }
      if (p->outLeft == 0) return Step::kMore;
      const uint32_t in = clamp32(p->inLeft);
      const uint32_t out = clamp32(p->outLeft);
      z_.next_in = const_cast<Bytef*>(p->in);
      z_.avail_in = in;
      z_.next_out = reinterpret_cast<Bytef*>(p->out);
      z_.avail_out = out;
      const int ret = inflate(&z_, Z_NO_FLUSH);
      p->consumed(in - z_.avail_in);
      p->produced(out - z_.avail_out);
      if (ret == Z_STREAM_END) {
        inMember_ = false;
        anyMember_ = true;
        continue;
      }
      if (ret == Z_MEM_ERROR) return outOfMemory(err);
      // Z_BUF_ERROR only says that no progress was possible and is not fatal; the tests below find
      // out whether room, input or neither was lacking.
      if (ret != Z_OK && ret != Z_BUF_ERROR) return corrupt(err);
      if (p->outLeft == 0) return Step::kMore;
      if (p->inLeft == 0) return p->last ? truncated(err) : Step::kMore;
      if (z_.avail_in == in && z_.avail_out == out) return stuck(err);
    }
  }

 private:
  // zlib's internal state points back to this struct, so it must stay at one address; the base
  // class's deleted copying sees to that.
  z_stream z_;
  bool inMember_ = false;
  bool anyMember_ = false;
};

#endif

#if defined(WP2D_HAVE_ZSTD)

// zstd: the library goes from one frame to the next by itself.
class ZstdDecoder : public Decoder {
 public:
  ZstdDecoder() : Decoder("zstd"), ctx_(ZSTD_createDCtx()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
  }
  ~ZstdDecoder() override { ZSTD_freeDCtx(ctx_); }

  Step decode(Pieces* p, std::string* err) override {
    for (;;) {
      // Between frames nothing is held back: with no input, the end.
      if (p->inLeft == 0 && frameEnded_) {
        return p->last ? Step::kEnd : Step::kMore;
      }
      if (p->outLeft == 0) return Step::kMore;
      ZSTD_inBuffer in{p->in, p->inLeft, 0};
      ZSTD_outBuffer out{p->out, p->outLeft, 0};
      const size_t ret = ZSTD_decompressStream(ctx_, &out, &in);
      p->consumed(in.pos);
      p->produced(out.pos);
      if (ZSTD_isError(ret)) {
        switch (ZSTD_getErrorCode(ret)) {
          case ZSTD_error_prefix_unknown:
            // frameEnded_ still holds the result of the call before, as it is updated only after
            // the error checks. A bad prefix right after a finished frame is therefore trailing
            // data, and anywhere else corruption.
            return frameEnded_ ? trailing(err) : corrupt(err);
          case ZSTD_error_memory_allocation:
            return outOfMemory(err);
          // No limit is set on ctx_, so the library's default of 2^27 bytes applies.
          case ZSTD_error_frameParameter_windowTooLarge:
            return fail(err, "needs a window larger than 128 MiB");
          default:
            return corrupt(err);
        }
      }
      // 0: a frame ended and everything it holds is out.
      frameEnded_ = ret == 0;
      // A frame may hold back output when room runs out, so this comes before the end is judged.
      // If the frame did end here, the next call returns from the top of the loop.
      if (p->outLeft == 0) return Step::kMore;
      if (p->inLeft == 0) {
        if (!p->last) return Step::kMore;
        return frameEnded_ ? Step::kEnd : truncated(err);
      }
      if (in.pos == 0 && out.pos == 0) return stuck(err);
    }
  }

 private:
  ZSTD_DCtx* ctx_;
  // False at the start, so an input of no bytes goes through the library once and ends as
  // truncated, not as a clean end.
  bool frameEnded_ = false;
};

#endif

#if defined(WP2D_HAVE_LZMA)

// xz: the library goes from one stream to the next by itself
// (LZMA_CONCATENATED) and checks each block's integrity check.
class XzDecoder : public Decoder {
 public:
  XzDecoder() : Decoder("xz") {
    // UINT64_MAX means no memory limit, so a stream with a large dictionary is not refused for its
    // size.
    if (lzma_stream_decoder(&strm_, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
      throw std::bad_alloc();
    }
  }
  ~XzDecoder() override { lzma_end(&strm_); }

  Step decode(Pieces* p, std::string* err) override {
    for (;;) {
      if (p->outLeft == 0) return Step::kMore;
      // Once `last` is set the library is called even without input: with LZMA_CONCATENATED it
      // reports LZMA_STREAM_END only after LZMA_FINISH, since another stream might follow.
      if (p->inLeft == 0 && !p->last) return Step::kMore;
      strm_.next_in = p->in;
      strm_.avail_in = p->inLeft;
      strm_.next_out = reinterpret_cast<uint8_t*>(p->out);
      strm_.avail_out = p->outLeft;
      const lzma_ret ret = lzma_code(&strm_, p->last ? LZMA_FINISH : LZMA_RUN);
      p->consumed(p->inLeft - strm_.avail_in);
      p->produced(p->outLeft - strm_.avail_out);
      switch (ret) {
        case LZMA_STREAM_END:
          return Step::kEnd;
        // A first call without progress also returns LZMA_OK; a second in a row gives
        // LZMA_BUF_ERROR, which ends the loop.
        case LZMA_OK:
          break;
        case LZMA_BUF_ERROR:  // no progress possible: the input ran out
          if (p->last) return truncated(err);
          return p->inLeft == 0 ? Step::kMore : stuck(err);
        case LZMA_MEM_ERROR:
          return outOfMemory(err);
        default:
          return corrupt(err);
      }
      // At the end of the input the library is called until it says
      // LZMA_STREAM_END or LZMA_BUF_ERROR.
    }
  }

 private:
  lzma_stream strm_ = LZMA_STREAM_INIT;
};

#endif

#if defined(WP2D_HAVE_BZIP2)

// bzip2: one stream after another, each block's CRC checked by the library.
class Bzip2Decoder : public Decoder {
 public:
  Bzip2Decoder() : Decoder("bzip2") {}
  ~Bzip2Decoder() override {
    // Only a stream that was initialised and not yet ended may be released; decode() clears
    // inStream_ when it ends one itself.
    if (inStream_) BZ2_bzDecompressEnd(&bz_);
  }

  Step decode(Pieces* p, std::string* err) override {
    for (;;) {
      if (!inStream_) {
        if (p->inLeft == 0) {
          if (!p->last) return Step::kMore;
          return anyStream_ ? Step::kEnd : truncated(err);
        }
        if (anyStream_ && !startsLike(*p, "BZh", 3)) return trailing(err);
        // bzip2 has no reset, so each stream is set up anew; null allocator fields select the
        // library's defaults.
        std::memset(&bz_, 0, sizeof bz_);
        const int ret = BZ2_bzDecompressInit(&bz_, 0, 0);
        if (ret == BZ_MEM_ERROR) return outOfMemory(err);
        if (ret != BZ_OK) return corrupt(err);
        inStream_ = true;
      }
      if (p->outLeft == 0) return Step::kMore;
      const uint32_t in = clamp32(p->inLeft);
      const uint32_t out = clamp32(p->outLeft);
      // The library takes a pointer to mutable input but never writes it.
      bz_.next_in = const_cast<char*>(reinterpret_cast<const char*>(p->in));
      bz_.avail_in = in;
      bz_.next_out = p->out;
      bz_.avail_out = out;
      const int ret = BZ2_bzDecompress(&bz_);
      p->consumed(in - bz_.avail_in);
      p->produced(out - bz_.avail_out);
      // BZ_STREAM_END is a success that differs from BZ_OK, so it is handled before the error
      // test. The state is freed here because the next stream allocates its own.
      if (ret == BZ_STREAM_END) {
        BZ2_bzDecompressEnd(&bz_);
        inStream_ = false;
        anyStream_ = true;
        continue;
      }
      if (ret == BZ_MEM_ERROR) return outOfMemory(err);
      if (ret != BZ_OK) return corrupt(err);
      if (p->outLeft == 0) return Step::kMore;
      // The library returns BZ_OK even when it has run out of input, so only `last` tells a
      // truncated stream from one that waits for more.
      if (p->inLeft == 0) return p->last ? truncated(err) : Step::kMore;
      if (bz_.avail_in == in && bz_.avail_out == out) return stuck(err);
    }
  }

 private:
  bz_stream bz_;
  bool inStream_ = false;
  bool anyStream_ = false;
};

#endif

// Null for kNone and for a format whose library is not compiled in; decompressPieces() turns that
// into an error.
std::unique_ptr<Decoder> makeDecoder(Compression format) {
  switch (format) {
#if defined(WP2D_HAVE_ISAL) || defined(WP2D_HAVE_ZLIB)
    case Compression::kGzip:
      return std::make_unique<GzipDecoder>();
#endif
#if defined(WP2D_HAVE_ZSTD)
    case Compression::kZstd:
      return std::make_unique<ZstdDecoder>();
#endif
#if defined(WP2D_HAVE_LZMA)
    case Compression::kXz:
      return std::make_unique<XzDecoder>();
#endif
#if defined(WP2D_HAVE_BZIP2)
    case Compression::kBzip2:
      return std::make_unique<Bzip2Decoder>();
#endif
    default:
      break;
  }
  return nullptr;
}

// Compressed bytes are read in pieces of this size.
constexpr size_t kReadSize = size_t{256} << 10;

constexpr unsigned char kNoBytes[1] = {0};

}  // namespace

bool decompress(Compression format, const CompressedReadFn& read,
                const PlainRoomFn& room, const PlainFilledFn& filled,
                std::string* err, const InputReadyFn& ready) {
  // One buffer serves every read. That works because the loop asks for a new piece only when the
  // previous one is used up.
  const std::unique_ptr<char[]> input(new char[kReadSize]);
  return decompressPieces(
      format,
      [&read, &input](const unsigned char** data, size_t* size,
                      std::string* e) {
        *data = reinterpret_cast<const unsigned char*>(input.get());
        return read(input.get(), kReadSize, size, e);
      },
      room, filled, err, ready);
}

// Returns true when the data ended cleanly or room() gave null, and false with *err otherwise.
// Room stays in use across input pieces: if 60 of 100 bytes are filled when a piece runs out, the
// next step writes from byte 60 with 40 left.
bool decompressPieces(Compression format, const CompressedPieceFn& next,
                      const PlainRoomFn& room, const PlainFilledFn& filled,
                      std::string* err, const InputReadyFn& ready) {
  const std::unique_ptr<Decoder> decoder = makeDecoder(format);
  if (decoder == nullptr) {
    *err = missingSupportReason(format);
    return false;
  }
  const unsigned char* input = nullptr;
  size_t inPos = 0;
  size_t inEnd = 0;
  bool last = false;
  char* out = nullptr;
  size_t outSize = 0;
  size_t outUsed = 0;
  // Clearing `out` makes the next round ask for new room. Room in which nothing was written is
  // dropped without a call to filled().
  const auto handOn = [&] {
    if (outUsed > 0) filled(outUsed);
    out = nullptr;
    outUsed = 0;
  };
  for (;;) {
    if (inPos == inEnd && !last) {
      // next() may have to wait for input, so decoded bytes are handed on first if ready() says
      // none is at hand. Without a ready function they stay until the room is full.
      if (outUsed > 0 && ready && !ready()) handOn();
      inPos = inEnd = 0;
      if (!next(&input, &inEnd, err)) {
        // Bytes decoded before the failed read still reach the caller.
        handOn();
        return false;
      }
      // An empty piece marks the end of the input; next() is not called again after it.
      last = inEnd == 0;
      if (last) input = kNoBytes;  // never a null pointer for the libraries
    }
    if (out == nullptr) {
      out = room(&outSize);
      // The caller wants no more, which is a success even with input left. Nothing is lost, since
      // outUsed is 0 whenever `out` is null.
      if (out == nullptr) return true;
    }
    Pieces p;
    p.in = input + inPos;
    p.inLeft = inEnd - inPos;
    p.out = out + outUsed;
    p.outLeft = outSize - outUsed;
    p.last = last;
    const Step step = decoder->decode(&p, err);
    // Turns what is left back into positions: with inEnd 1000 and inLeft 300, the next step starts
    // at 700.
    inPos = inEnd - p.inLeft;
    outUsed = outSize - p.outLeft;
    if (step != Step::kMore) {
      // Done for kFail too, so the plain bytes ahead of the damage are delivered before the error
      // is returned.
      handOn();
      return step == Step::kEnd;
    }
    // Partly filled room is kept for the next piece; full room is handed on, and the next round
    // goes on with the input still left.
    if (outUsed == outSize) handOn();
  }
}

}  // namespace wp2d
