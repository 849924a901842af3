// Sends std::cout to a buffer that drops everything, so the parser's verbose
// lines and usage text cost the fuzzer next to nothing.
#ifndef WP2D_FUZZ_NULL_OUTPUT_H_
#define WP2D_FUZZ_NULL_OUTPUT_H_

#include <iostream>
#include <streambuf>

namespace wp2d_fuzz {

class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char_type*, std::streamsize n) override {
    return n;
  }
};

inline void discardStdout() {
  static NullBuffer buffer;
  std::cout.rdbuf(&buffer);
}

}  // namespace wp2d_fuzz

#endif  // WP2D_FUZZ_NULL_OUTPUT_H_
