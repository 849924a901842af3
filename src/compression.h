// Compressed input: recognising a compressed stream by its first bytes, and
// decompressing it a piece at a time.
//
// Formats and the libraries that read them (each one optional at build
// time; see compressionBuiltIn()):
//   gzip   ISA-L's igzip, or zlib where ISA-L is missing; members written one
//          after another are one stream, as `zcat` gives them
//   zstd   libzstd; frames one after another, skippable frames passed over
//   xz     liblzma; streams one after another, stream padding allowed
//   bzip2  libbz2; streams one after another
#ifndef WP2D_COMPRESSION_H_
#define WP2D_COMPRESSION_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace wp2d {

enum class Compression { kNone, kGzip, kZstd, kXz, kBzip2 };

// Bytes detectCompression() needs to tell every format apart.
constexpr size_t kCompressionMagicBytes = 10;

// The format whose signature the input starts with, seen from its first `n`
// bytes (all of them when the input is shorter than kCompressionMagicBytes):
//   gzip   1F 8B
//   zstd   28 B5 2F FD, or a skippable frame: 50..5F 2A 4D 18
//   xz     FD 37 7A 58 5A 00
//   bzip2  "BZh", a block size '1'..'9', then the magic of a first block
//          (31 41 59 26 53 59) or of the end of an empty stream
//          (17 72 45 38 50 90)
// kNone for anything else, so a text file is never taken for compressed data
// (text has no such bytes; "BZh9" alone is not enough).
Compression detectCompression(const void* head, size_t n);

// "gzip", "zstd", "xz", "bzip2"; "" for kNone.
const char* compressionName(Compression format);

// Whether this build can decompress `format` (kNone: always true).
bool compressionBuiltIn(Compression format);

// The library that decompresses gzip in this build: "ISA-L", "zlib" or "".
const char* gzipLibrary();

// The reason given for input in a format this build cannot read: "it is
// compressed with zstd, but this build of weightedpicker2d has no zstd
// support".
std::string missingSupportReason(Compression format);

// Reads up to `size` compressed bytes into `buf`; *got is 0 at the end.
// Returns false with *err (the reason) on failure.
using CompressedReadFn =
    std::function<bool(char* buf, size_t size, size_t* got, std::string* err)>;
// Room for plain bytes: returns a buffer of *size (> 0) bytes, or nullptr
// when no more plain bytes are wanted.
using PlainRoomFn = std::function<char*(size_t* size)>;
// The first `n` (> 0) bytes of the buffer last returned by the room function
// hold plain bytes, in order; the buffer is not touched again.
using PlainFilledFn = std::function<void(size_t n)>;
// Whether the next read can be made without waiting for the input.
using InputReadyFn = std::function<bool()>;

// Decompresses the whole input of `format` (REQUIRES: built in, not kNone),
// read through `read`, into buffers from `room`, each handed on through
// `filled` once it is full or the data ends, or (with `ready`) before a read
// that would wait for the input, so that the plain bytes at hand never wait
// for input that is slow to come. Returns true at the clean end of
// the data, or as soon as `room` wants no more. Returns false with *err, one
// phrase, on failure; the plain bytes decoded before it have been handed on:
//   a failed read           read's own reason
//   data cut short          "the gzip data is truncated"
//   damaged data            "the gzip data is corrupt"
//   bytes after the end     "the gzip data is followed by bytes that are not
//                           gzip data" (gzip, zstd and bzip2; xz calls them
//                           corrupt, except for its stream padding of zero
//                           bytes, which it allows)
//   no memory               "out of memory while decompressing the xz data"
//   a zstd window over the library's limit (128 MiB)
//                           "the zstd data needs a window larger than 128 MiB"
bool decompress(Compression format, const CompressedReadFn& read,
                const PlainRoomFn& room, const PlainFilledFn& filled,
                std::string* err, const InputReadyFn& ready = nullptr);

// The next compressed bytes where they stand, without a copy: *data and
// *size (0 at the end), valid until the next call. Returns false with *err
// (the reason) on failure.
using CompressedPieceFn = std::function<bool(const unsigned char** data,
                                             size_t* size, std::string* err)>;

// decompress() for compressed bytes that another thread has read already:
// they are decoded where they stand.
bool decompressPieces(Compression format, const CompressedPieceFn& next,
                      const PlainRoomFn& room, const PlainFilledFn& filled,
                      std::string* err, const InputReadyFn& ready = nullptr);

}  // namespace wp2d

#endif  // WP2D_COMPRESSION_H_
