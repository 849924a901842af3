// Test helper: compressing text with the libraries this build decompresses
// with, so that unit tests can make compressed input of any shape.
#ifndef WP2D_TEST_COMPRESS_H_
#define WP2D_TEST_COMPRESS_H_

#include <gtest/gtest.h>

#include <string>

#include "compression.h"

#if defined(WP2D_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#elif defined(WP2D_HAVE_ZLIB)
#include <zlib.h>
#endif
#if defined(WP2D_HAVE_ZSTD)
#include <zstd.h>
#endif
#if defined(WP2D_HAVE_LZMA)
#include <lzma.h>
#endif
#if defined(WP2D_HAVE_BZIP2)
#include <bzlib.h>
#endif

namespace wp2d {

// `text` compressed into one member, frame or stream of `format`, with the
// library this build decompresses it with (its integrity checks on).
inline std::string compressForTest(Compression format,
                                   const std::string& text) {
  // Stays empty for kNone, and for a format whose library is not built in.
  std::string out;
  switch (format) {
    case Compression::kGzip: {
#if defined(WP2D_HAVE_ISAL)
      isal_zstream s;
      // Gives the fields of s their defaults, so the settings below have to come after it.
      isal_deflate_init(&s);
      s.gzip_flag = IGZIP_GZIP;
      // Says that no input follows, so the single isal_deflate call also writes the last block and
      // the gzip trailer.
      s.end_of_stream = 1;
      s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(text.data()));
      s.avail_in = static_cast<uint32_t>(text.size());
      // Room beyond the text covers the header, the trailer and text that does not shrink. COMP_OK
      // alone does not show that the output was finished, hence the check for ZSTATE_END.
      out.resize(text.size() + 1024);
      s.next_out = reinterpret_cast<uint8_t*>(out.data());
      s.avail_out = static_cast<uint32_t>(out.size());
      EXPECT_EQ(isal_deflate(&s), COMP_OK);
      EXPECT_EQ(s.internal_state.state, ZSTATE_END);
      out.resize(s.total_out);
#elif defined(WP2D_HAVE_ZLIB)
      z_stream z{};
      // 15 is the largest window, 32 KiB; adding 16 selects a gzip wrapper instead of a zlib one.
      EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY),
                Z_OK);
      // The bound depends on the settings given to deflateInit2, so it is asked for afterwards.
      // With that much room one Z_FINISH call can reach Z_STREAM_END.
      out.resize(deflateBound(&z, text.size()));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
      z.avail_in = static_cast<uInt>(text.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
      out.resize(z.total_out);
      deflateEnd(&z);
#endif
      break;
    }
    case Compression::kZstd: {
#if defined(WP2D_HAVE_ZSTD)
      ZSTD_CCtx* ctx = ZSTD_createCCtx();
      // zstd leaves the content checksum out unless asked.
      ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
      out.resize(ZSTD_compressBound(text.size()));
      const size_t n =
          ZSTD_compress2(ctx, out.data(), out.size(), text.data(), text.size());
      EXPECT_FALSE(ZSTD_isError(n));
      out.resize(n);
      ZSTD_freeCCtx(ctx);
#endif
      break;
    }
    case Compression::kXz: {
#if defined(WP2D_HAVE_LZMA)
      out.resize(lzma_stream_buffer_bound(text.size()));
      // The write position in out: the encoder starts at 0 and moves it to the end of what it
      // wrote.
      size_t n = 0;
      EXPECT_EQ(lzma_easy_buffer_encode(
                    1, LZMA_CHECK_CRC64, nullptr,
                    reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                    reinterpret_cast<uint8_t*>(out.data()), &n, out.size()),
                LZMA_OK);
      out.resize(n);
#endif
      break;
    }
    case Compression::kBzip2: {
#if defined(WP2D_HAVE_BZIP2)
      // Goes in as the room in out and comes back as the compressed size. 100 bytes of text get
      // 1224 bytes of room, above bzip2's worst case of 1% more plus 600 bytes.
      unsigned n = static_cast<unsigned>(text.size() * 2 + 1024);
      out.resize(n);
      EXPECT_EQ(BZ2_bzBuffToBuffCompress(
                    out.data(), &n, const_cast<char*>(text.data()),
                    static_cast<unsigned>(text.size()), 1, 0, 0),
                BZ_OK);
      out.resize(n);
#endif
      break;
    }
    case Compression::kNone:
      break;
  }
  return out;
}

}  // namespace wp2d

#endif  // WP2D_TEST_COMPRESS_H_
