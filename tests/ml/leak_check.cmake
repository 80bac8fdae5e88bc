# Runs the load/evaluate/unload cycles under LeakSanitizer and accepts only the runtime's own
# one-time leaks: every leak must be allocated inside ONNX Runtime, and there must be few of
# them, so that anything leaked once per cycle (1000 allocations or more) fails.
# -DPROGRAM=... -DMODELS=... -DCYCLES=... -DMAX_ALLOCATIONS=...
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LSAN_OPTIONS=exitcode=23 ${PROGRAM} ${MODELS} ${CYCLES}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(rc EQUAL 0)
  return()
endif()
if(NOT rc EQUAL 23)
  message(FATAL_ERROR "cycles failed (exit ${rc}):\n${err}")
endif()
string(REGEX MATCH "leaked in ([0-9]+) allocation" _m "${err}")
set(count ${CMAKE_MATCH_1})
# Frame #1 of each leak is the code that allocated it.
string(REGEX MATCHALL "\n +#1 [^\n]*" callers "${err}")
set(foreign "")
foreach(c IN LISTS callers)
  if(NOT c MATCHES "libonnxruntime\\.so")
    string(APPEND foreign "${c}")
  endif()
endforeach()
if(foreign OR NOT count OR count GREATER MAX_ALLOCATIONS)
  message(FATAL_ERROR "leaks (${count} allocations; limit ${MAX_ALLOCATIONS}):${foreign}\n${err}")
endif()
message("only ONNX Runtime's one-time allocations remain: ${count}")
