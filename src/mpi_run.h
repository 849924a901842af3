// A run of several processes started by MPI (mpirun -np N, srun): the same
// output file, standard output, standard error and exit status as the run
// of one process, with each process holding about 1/N of the rows.
//
//   1. Every process opens the input (a regular file at the same path on
//      every node); process 0 opens the output, as run() does. Process k
//      reads the lines that start in the k-th of N equal byte ranges.
//   2. The keys are cut into N ranges by splitters sampled from every
//      process's lines (row_routing.h); each row is sent to the process of
//      its key's range, in rounds (mpi_exchange.h). Rows arrive in file
//      order within each group, since the byte ranges are in file order.
//      Errors while reading are decided per process as the loader decides
//      them, and the first process with one names it, its line number
//      counted over the lines of the processes before it.
//   3. Each process orders its groups and draws from them with the units
//      of the single-process run (sampleGroups), its generator started at
//      the values of its first group's rank in the whole run (the groups of
//      the processes before it) times the count, or, without replacement,
//      at the sum of the draws of the groups before it. Its output slice is
//      held back (memory, then a scratch file).
//   4. The slices are written at their offsets in the output (the sizes of
//      the slices before them; with replicates, replicate after replicate),
//      with MPI-IO, into one named temporary file beside the target that
//      process 0 creates (".NAME.wp2d-mpi-PID-N"); only when every process
//      succeeded does process 0 rename it over the target. A target that is
//      written in place (standard output, a device, a FIFO, ...) gets the
//      slices through process 0, in order, once every draw is checked.
//
// Process 0 alone writes to the console: the banner, the progress lines,
// the report and the one error line of a failed run, the first in file
// order (reading) or key order (aggregating, drawing). Every process ends
// with the same status.
//
// Not supported with more than one process, each refused with an error
// line: standard input, pipes and devices as input (no process but the
// first could read them), and compressed input.
#ifndef WP2D_MPI_RUN_H_
#define WP2D_MPI_RUN_H_

#include "front_end.h"
#include "mpi_comm.h"

namespace wp2d {

// The run on every process of `comm` (called by each, REQUIRES: more than
// one); returns the exit status, the same on every process.
int runDistributed(const Settings& settings, const Comm& comm);

}  // namespace wp2d

#endif  // WP2D_MPI_RUN_H_
