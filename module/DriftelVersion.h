// The release's version, written here and nowhere else: the about text's title line, the build's
// project version, the frame's package version and the Win32 DLL's version resource all take it
// from this line (CMake reads it with cmake/DriftelVersion.cmake).
#pragma once

#define DRIFTEL_VERSION "1.0.1"
