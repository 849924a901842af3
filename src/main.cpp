// weightedPicker 2D: samples records from two dimensions with a custom
// probability distribution over the second one.
#include <new>

#include "console.h"
#include "front_end.h"
#include "pipeline.h"
#ifdef WP2D_MPI
#include "mpi_comm.h"
#include "mpi_run.h"
#endif

int main(int argc, char** argv) {
#ifdef WP2D_MPI
  // Started by mpirun or srun, this is one of several processes: the first
  // one alone writes to the console. Started alone, it is the run of one.
  wp2d::MpiSession session(&argc, &argv);
  if (session.rank() > 0) wp2d::muteConsole();
#endif
  try {
    wp2d::Settings settings;
    if (const int status = wp2d::resolveSettings(argc, argv, &settings)) {
      return status;
    }
#ifdef WP2D_MPI
    if (session.size() > 1) return wp2d::runDistributed(settings, wp2d::Comm());
#endif
    return wp2d::run(settings);
  } catch (const std::bad_alloc&) {
#ifdef WP2D_MPI
    // The other processes wait for this one: end them all.
    if (session.size() > 1) wp2d::Comm().abort("Error: out of memory");
#endif
    wp2d::fatal("Error: out of memory");
  }
}
