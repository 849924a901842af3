#include "compression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_compress.h"

namespace wp2d {
namespace {

const Compression kFormats[] = {Compression::kGzip, Compression::kZstd,
                                Compression::kXz, Compression::kBzip2};

std::string compressed(Compression format, const std::string& text) {
  return compressForTest(format, text);
}

// Lines of a data file, varied enough not to shrink to nothing.
std::string sampleText(size_t lines) {
  std::string text = "region\tproduct\tprobability\n";
  uint32_t x = 12345;
  for (size_t i = 0; i < lines; ++i) {
    x = x * 1103515245u + 12345u;
    text += 'g';
    text += std::to_string(x % 997);
    text += "\tv";
    text += std::to_string(x >> 20);
    text += "\t0.";
    text += std::to_string(x % 1000);
    text += '\n';
  }
  return text;
}

struct Outcome {
  bool ok = false;
  std::string err;
  std::string plain;
  size_t reads = 0;
};

// Decompresses `data` read in pieces of `piece` bytes into buffers of
// `room` bytes. With failAfter, the read after that many bytes fails.
// inPlace: the pieces are handed out where they stand (decompressPieces),
// each in a buffer that the next one overwrites, with garbage past its end.
Outcome run(Compression format, const std::string& data, size_t piece,
            size_t room, size_t failAfter = SIZE_MAX, bool inPlace = false) {
  Outcome o;
  size_t pos = 0;
  std::vector<char> buffer(room);
  const CompressedReadFn read = [&](char* buf, size_t size, size_t* got,
                                    std::string* err) {
    ++o.reads;
    if (pos >= failAfter) {
      *err = "Input/output error";
      return false;
    }
    *got = std::min({size, piece, data.size() - pos, failAfter - pos});
    std::copy_n(data.data() + pos, *got, buf);
    pos += *got;
    return true;
  };
  const PlainRoomFn roomFn = [&](size_t* size) {
    *size = buffer.size();
    return buffer.data();
  };
  const PlainFilledFn filled = [&](size_t n) {
    EXPECT_GT(n, 0u);
    o.plain.append(buffer.data(), n);
  };
  if (!inPlace) {
    o.ok = decompress(format, read, roomFn, filled, &o.err);
    return o;
  }
  std::vector<char> standing(std::min(piece, data.size()) + 16);
  o.ok = decompressPieces(
      format,
      [&](const unsigned char** bytes, size_t* size, std::string* err) {
        std::fill(standing.begin(), standing.end(), '\xA5');
        *bytes = reinterpret_cast<const unsigned char*>(standing.data());
        return read(standing.data(), standing.size() - 16, size, err);
      },
      roomFn, filled, &o.err);
  return o;
}

TEST(Compression, RecognisesEachFormatByItsFirstBytes) {
  const struct {
    std::string head;
    Compression want;
  } cases[] = {
      {std::string("\x1F\x8B\x08\x00", 4), Compression::kGzip},
      {std::string("\x1F\x8B", 2), Compression::kGzip},
      {std::string("\x28\xB5\x2F\xFD\x24", 5), Compression::kZstd},
      {std::string("\x50\x2A\x4D\x18\x04", 5), Compression::kZstd},
      {std::string("\x5F\x2A\x4D\x18", 4), Compression::kZstd},
      {std::string("\xFD"
                   "7zXZ\0\0",
                   7),
       Compression::kXz},
      {"BZh91AY&SY", Compression::kBzip2},
      {"BZh1\x17\x72\x45\x38\x50\x90", Compression::kBzip2},
      // Text, and signatures cut short or bent.
      {"", Compression::kNone},
      {"region\tproduct\n", Compression::kNone},
      {"\x1F", Compression::kNone},
      {std::string("\x8B\x1F", 2), Compression::kNone},
      {std::string("\x28\xB5\x2F", 3), Compression::kNone},
      {std::string("\x60\x2A\x4D\x18", 4), Compression::kNone},
      {std::string("\xFD"
                   "7zXZ",
                   5),
       Compression::kNone},
      {"BZh9", Compression::kNone},
      {"BZh9\tx\t1\n", Compression::kNone},
      {"BZh0AY&SY1A", Compression::kNone},
      {"BZh91AY&SZ", Compression::kNone},
      {"BZh\t1AY&SY", Compression::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.head));
    EXPECT_EQ(detectCompression(c.head.data(), c.head.size()), c.want);
  }
}

TEST(Compression, NamesTheMissingSupport) {
  EXPECT_EQ(missingSupportReason(Compression::kZstd),
            "it is compressed with zstd, but this build of weightedpicker2d "
            "has no zstd support");
  for (const Compression f : kFormats) {
    if (compressionBuiltIn(f)) continue;
    const Outcome o = run(f, "whatever", 100, 100);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, missingSupportReason(f));
  }
}

// Every format, read in pieces of every size and decoded into room of every
// size, gives the text back; parts one after another are one stream.
TEST(Compression, DecodesInPiecesOfAnySize) {
  const std::string text = sampleText(20000);
  const size_t half = text.find('\n', text.size() / 2) + 1;
  for (const Compression f : kFormats) {
    if (!compressionBuiltIn(f)) continue;
    SCOPED_TRACE(compressionName(f));
    const std::string one = compressed(f, text);
    ASSERT_EQ(detectCompression(one.data(), one.size()), f);
    const std::string two =
        compressed(f, text.substr(0, half)) + compressed(f, text.substr(half));
    for (const size_t piece :
         {size_t{1}, size_t{5}, size_t{4096}, size_t{1} << 20}) {
      for (const size_t room : {size_t{1}, size_t{7}, size_t{65536}}) {
        if (piece == 1 && room == 1) continue;  // slow, and nothing new
        for (const bool inPlace : {false, true}) {
          if (inPlace && piece == 1) continue;  // pieces of 5 show as much
          SCOPED_TRACE("pieces of " + std::to_string(piece) + ", room " +
                       std::to_string(room) + (inPlace ? ", in place" : ""));
          const Outcome a = run(f, one, piece, room, SIZE_MAX, inPlace);
          EXPECT_TRUE(a.ok) << a.err;
          EXPECT_TRUE(a.plain == text);
          const Outcome b = run(f, two, piece, room, SIZE_MAX, inPlace);
          EXPECT_TRUE(b.ok) << b.err;
          EXPECT_TRUE(b.plain == text);
        }
      }
    }
  }
}

// Data cut anywhere is truncated, never a shorter text; a cut between two
// parts is the first part.
TEST(Compression, EveryCutIsTruncated) {
  const std::string text = sampleText(40);
  for (const Compression f : kFormats) {
    if (!compressionBuiltIn(f)) continue;
    SCOPED_TRACE(compressionName(f));
    const std::string one = compressed(f, text);
    const std::string two = one + one;
    for (size_t cut = 1; cut < two.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      const Outcome o = run(f, two.substr(0, cut), 3, 50);
      if (cut == one.size()) {
        EXPECT_TRUE(o.ok) << o.err;
        EXPECT_EQ(o.plain, text);
      } else {
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.err, std::string("the ") + compressionName(f) +
                             " data is truncated");
      }
    }
  }
}

// Damage to the data or to its checksum is corruption; other bytes after
// the end are named as such (xz allows zero bytes there, its stream
// padding, and calls anything else corruption).
TEST(Compression, DamageAndBytesAfterTheEndFail) {
  const std::string text = sampleText(2000);
  for (const Compression f : kFormats) {
    if (!compressionBuiltIn(f)) continue;
    const std::string name = compressionName(f);
    SCOPED_TRACE(name);
    const std::string one = compressed(f, text);
    // The gzip trailer: CRC-32 then size; the zstd frame ends in its
    // checksum; the xz stream in its footer; the bzip2 stream in its CRC
    // and up to 7 bits of padding.
    const size_t checksumAt = f == Compression::kGzip    ? one.size() - 8
                              : f == Compression::kBzip2 ? one.size() - 3
                                                         : one.size() - 2;
    std::string badChecksum = one;
    badChecksum[checksumAt] ^= 0x01;
    std::string badSize = one;
    badSize[one.size() - 1] ^= 0x01;
    const std::string corrupt = "the " + name + " data is corrupt";
    const std::string trailing =
        f == Compression::kXz
            ? corrupt
            : "the " + name + " data is followed by bytes that are not " +
                  name + " data";
    const struct {
      const char* what;
      std::string data;
      bool ok;
      std::string err;
    } cases[] = {
        {"checksum", badChecksum, false, corrupt},
        {"text after it", one + "A\tx\t1\nB\ty\t1\nC\tz\t1\n", false, trailing},
        {"zero bytes after it", one + std::string(4, '\0'),
         f == Compression::kXz, f == Compression::kXz ? "" : trailing},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const Outcome o = run(f, c.data, 4096, 4096);
      EXPECT_EQ(o.ok, c.ok);
      EXPECT_EQ(o.err, c.err);
      if (c.ok) {
        EXPECT_TRUE(o.plain == text);
      }
    }
    if (f == Compression::kGzip) {
      // The trailer's size of the member, checked too.
      const Outcome o = run(f, badSize, 4096, 4096);
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.err, corrupt);
    }
  }
}

// A failed read ends the run with the read's reason, after the text decoded
// before it; room that is no longer wanted ends it early and quietly.
TEST(Compression, ReadFailuresAndEarlyStops) {
  const std::string text = sampleText(20000);
  for (const Compression f : kFormats) {
    if (!compressionBuiltIn(f)) continue;
    SCOPED_TRACE(compressionName(f));
    const std::string one = compressed(f, text);
    const Outcome o = run(f, one, 1000, 1000, one.size() / 2);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, "Input/output error");
    EXPECT_LT(o.plain.size(), text.size());
    EXPECT_EQ(text.compare(0, o.plain.size(), o.plain), 0);

    size_t handed = 0;
    size_t pos = 0;
    std::vector<char> buffer(100);
    std::string err;
    const bool ok = decompress(
        f,
        [&](char* buf, size_t size, size_t* got, std::string*) {
          *got = std::min({size, size_t{64}, one.size() - pos});
          std::copy_n(one.data() + pos, *got, buf);
          pos += *got;
          return true;
        },
        [&](size_t* size) -> char* {
          if (handed == 3) return nullptr;
          *size = buffer.size();
          return buffer.data();
        },
        [&](size_t) { ++handed; }, &err);
    EXPECT_TRUE(ok) << err;
    EXPECT_EQ(handed, 3u);
  }
}

}  // namespace
}  // namespace wp2d
