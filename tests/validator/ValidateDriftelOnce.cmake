# cmake -DTOOL=driftel -DLIBRARY=libdriftel.so -DOUT=folder -P ValidateDriftelOnce.cmake
# Validates Driftel's whole catalogue once one check at a time (--jobs 1) and once side by side
# (--jobs 3), as users run it, and keeps what each run wrote: N.json, N.xml, N.out, N.err and its
# exit status in N.status. The tests that read a whole validation of Driftel judge these; this
# script fails only when it cannot run the tool at all.
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
foreach(jobs 1 3)
  execute_process(
    COMMAND "${TOOL}" validate "${LIBRARY}" --seed 31 --jobs ${jobs} --json ${jobs}.json
            --junit ${jobs}.xml
    WORKING_DIRECTORY "${OUT}"
    OUTPUT_FILE "${OUT}/${jobs}.out"
    ERROR_FILE "${OUT}/${jobs}.err"
    RESULT_VARIABLE status)
  if(NOT status MATCHES "^[0-9]+$")
    message(FATAL_ERROR "driftel validate did not run: ${status}")
  endif()
  file(WRITE "${OUT}/${jobs}.status" "${status}")
endforeach()
