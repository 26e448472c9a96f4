// A file driftel reads whole (the module library, a reference WAV file) must be a regular file:
// a FIFO would hold the run until someone writes to it, and a device never ends.
#pragma once

#include <filesystem>

namespace QNInputFile {
// Throws QNToolError ("'x' is not a regular file") when the path, links followed, names anything
// else. A path that names nothing is left to the reader to report.
void requireRegular(const std::filesystem::path &path);
} // namespace QNInputFile
