# Fails when the driftel program carries code that loads or drives a module: a loader call, or
# any function of the host core's archive or of the module-driving checks' object files. Only the
# probe may load a module; driftel speaks to it. Run as: cmake -DTOOL=... -DMODULE_CODE=a;b -P
# this-file
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND nm --defined-only ${TOOL} OUTPUT_VARIABLE tool_symbols
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm cannot read ${TOOL}")
endif()
execute_process(COMMAND nm -u ${TOOL} OUTPUT_VARIABLE tool_imports)
foreach(loader dlopen dlmopen dlsym LoadLibrary)
  if(tool_imports MATCHES "[ \n]${loader}" OR tool_symbols MATCHES " ${loader}")
    message(FATAL_ERROR "driftel refers to ${loader}: only the probe may load a module")
  endif()
endforeach()

# Strong definitions only: inline functions and templates (weak) may be shared harmlessly.
string(REGEX MATCHALL "[0-9a-f]+ [TDBR] [^\n]+" tool_defined "${tool_symbols}")
set(defined_here "")
foreach(entry ${tool_defined})
  string(REGEX REPLACE "^[0-9a-f]+ [TDBR] " "" name "${entry}")
  list(APPEND defined_here "${name}")
endforeach()
foreach(code ${MODULE_CODE})
  execute_process(COMMAND nm --defined-only ${code} OUTPUT_VARIABLE code_symbols)
  string(REGEX MATCHALL "[0-9a-f]+ [TDBR] [^\n]+" code_defined "${code_symbols}")
  foreach(entry ${code_defined})
    string(REGEX REPLACE "^[0-9a-f]+ [TDBR] " "" name "${entry}")
    if(name IN_LIST defined_here)
      execute_process(COMMAND c++filt "${name}" OUTPUT_VARIABLE readable
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      message(FATAL_ERROR "driftel carries ${readable} from ${code}")
    endif()
  endforeach()
endforeach()
message(STATUS "driftel carries no loader and no host core or module-driving check")
