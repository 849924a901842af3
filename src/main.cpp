// weightedPicker 2D: samples records from two dimensions with a custom
// probability distribution over the second one.
#include <new>

#include "console.h"
#include "front_end.h"
#include "pipeline.h"

int main(int argc, char** argv) {
  try {
    wp2d::Settings settings;
    if (const int status = wp2d::resolveSettings(argc, argv, &settings)) {
      return status;
    }
    return wp2d::run(settings);
  } catch (const std::bad_alloc&) {
    wp2d::fatal("Error: out of memory");
  }
}
