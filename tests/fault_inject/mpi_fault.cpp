// A test-only LD_PRELOAD library for runs of several processes (MPI): makes
// an MPI-IO call of one process report an error, through MPI's profiling
// interface. The call itself is still made (with nothing to write), so that
// a collective operation completes on every process and only the error
// reported differs, as when one process's part of a write fails.
//
// Environment:
//   WP2D_MPI_FAULT=write|sync   the call: MPI_File_write_at_all or
//                               MPI_File_sync
//   WP2D_MPI_FAULT_RANK=<n>     the process that fails (default 0)
//   WP2D_MPI_FAULT_NTH=<n>      its n-th such call (default 1)
//   WP2D_MPI_FAULT_CLASS=nospace|io
//                               the error: MPI_ERR_NO_SPACE (default) or
//                               MPI_ERR_IO
#include <mpi.h>
#include <stdlib.h>
#include <string.h>

namespace {

enum Call { kWrite, kSync };

long gCalls[2];

bool hit(Call call) {
  const char* which = getenv("WP2D_MPI_FAULT");
  if (which == nullptr) return false;
  const Call wanted = strcmp(which, "sync") == 0 ? kSync : kWrite;
  const long n = ++gCalls[call];
  if (call != wanted) return false;
  const char* nth = getenv("WP2D_MPI_FAULT_NTH");
  if (n != (nth != nullptr ? atol(nth) : 1)) return false;
  int rank = 0;
  PMPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const char* failing = getenv("WP2D_MPI_FAULT_RANK");
  return rank == (failing != nullptr ? atoi(failing) : 0);
}

int errorCode() {
  const char* cls = getenv("WP2D_MPI_FAULT_CLASS");
  return cls != nullptr && strcmp(cls, "io") == 0 ? MPI_ERR_IO
                                                  : MPI_ERR_NO_SPACE;
}

}  // namespace

extern "C" {

int MPI_File_write_at_all(MPI_File file, MPI_Offset offset, const void* buf,
                          int count, MPI_Datatype type, MPI_Status* status) {
  if (hit(kWrite)) {
    PMPI_File_write_at_all(file, offset, buf, 0, type, status);
    return errorCode();
  }
  return PMPI_File_write_at_all(file, offset, buf, count, type, status);
}

int MPI_File_sync(MPI_File file) {
  const int rc = PMPI_File_sync(file);
  return hit(kSync) ? errorCode() : rc;
}

}  // extern "C"
