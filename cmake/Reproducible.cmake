# The shipped Win32 DLL must come out byte for byte the same from any folder: no path of the
# source or build tree may reach it. Native builds keep their paths, for the debugger.
if(WIN32)
  add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=" "-ffile-prefix-map=${CMAKE_BINARY_DIR}/=")
endif()
