# Runs one fuzz target for a bounded time on a scratch copy of its seeds.
#   cmake -DFUZZER=<binary> -DSEEDS=<seed dir> -DWORK=<scratch dir>
#         -DSECONDS=<n> -P run_fuzzer.cmake
# WORK/corpus receives the seeds and every input libFuzzer adds; crash,
# timeout and out-of-memory inputs land in WORK/artifacts/. Both are wiped
# at the start of each run, so the seed directory is never written.

foreach(var FUZZER SEEDS WORK SECONDS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_fuzzer.cmake: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus" "${WORK}/artifacts")
file(GLOB seeds "${SEEDS}/*")
if(seeds)
  file(COPY ${seeds} DESTINATION "${WORK}/corpus")
endif()

execute_process(
  COMMAND "${FUZZER}"
    -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
    -print_final_stats=1
    "-artifact_prefix=${WORK}/artifacts/"
    "${WORK}/corpus"
  RESULT_VARIABLE status)

if(NOT status EQUAL 0)
  file(GLOB found "${WORK}/artifacts/*")
  message(FATAL_ERROR "${FUZZER} failed (${status}); inputs: ${found}")
endif()
