#include "QNInputFile.h"

#include "QNToolError.h"

#include <sys/stat.h>

void QNInputFile::requireRegular(const std::filesystem::path &path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    // Appended rather than concatenated: GCC 12 at -O3 warns falsely about overlap (-Wrestrict).
    std::string message = "'";
    message += path.string();
    message +=
        S_ISDIR(info.st_mode) ? "' is a directory, not a regular file" : "' is not a regular file";
    throw QNToolError(message);
  }
}
