#include "console.h"

#include <cstdlib>
#include <iostream>

namespace wp2d {

void say(std::string_view text) { std::cout << text << std::endl; }

bool standardOutputOk() { return static_cast<bool>(std::cout.flush()); }

void complain(std::string_view text) {
  std::cout.flush();
  std::cerr << text << std::endl;
}

void fatal(std::string_view text) {
  complain(text);
  std::exit(1);
}

}  // namespace wp2d
