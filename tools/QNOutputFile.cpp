/*
 * Gives writers a hidden temporary file beside the target and moves it onto the target only in
 * commit(); destroyed uncommitted, the object removes the temporary. The constructor creates the
 * temporary at once, so a bad path fails before any work. sameFile() compares two paths after
 * making them absolute and canonical.
 */
#include "QNOutputFile.h"

#include "QNToolError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <process.h>
#define QN_PROCESS_ID _getpid()
#else
#include <unistd.h>
#define QN_PROCESS_ID getpid()
#endif

QNOutputFile::QNOutputFile(std::filesystem::path target) : m_target(std::move(target)) {
  // A path such as "out/" or an empty one has no file name to write.
  if (m_target.filename().empty()) {
    throw QNToolError("cannot write '" + m_target.string() + "': not a file name");
  }
  std::error_code error;
  if (std::filesystem::is_directory(m_target, error)) {
    throw QNToolError("cannot write '" + m_target.string() + "': it is a directory");
  }
  // Hidden, and unique per process, beside the target so the final rename stays on one disk.
  std::string name = ".";
  name.append(m_target.filename().string());
  // For target "out/a.wav" in process 4242 the temporary is "out/.a.wav.4242.tmp".
  name.append(".").append(std::to_string(QN_PROCESS_ID)).append(".tmp");
  m_temporary = m_target.parent_path() / name;
  std::FILE *file = std::fopen(m_temporary.string().c_str(), "wb");
  if (file == nullptr) {
    throw QNToolError("cannot write '" + m_target.string() + "': " + std::strerror(errno));
  }
  // Only created here; the writers open it again through temporary().
  std::fclose(file);
}

QNOutputFile::~QNOutputFile() {
  if (!m_committed) {
    std::error_code ignored;
    // Errors are ignored, since a destructor must not throw.
    std::filesystem::remove(m_temporary, ignored);
  }
}

void QNOutputFile::commit() {
  std::error_code error;
  // std::filesystem::rename replaces an existing target file.
  std::filesystem::rename(m_temporary, m_target, error);
  if (error) {
    throw QNToolError("cannot write '" + m_target.string() + "': " + error.message());
  }
  // Set only after a successful rename, so a failed commit still lets the destructor remove the
  // temporary.
  m_committed = true;
}

namespace {

// Made absolute first: a relative path with no existing part would otherwise stay as spelt.
std::filesystem::path resolved(const std::filesystem::path &path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) {
    return path.lexically_normal();
  }
  // weakly_canonical resolves links in the part that exists and normalizes the rest, so "./a.wav"
  // and "a.wav" match even before the file exists.
  std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal() : canonical;
}

} // namespace

bool QNOutputFile::sameFile(const std::filesystem::path &a, const std::filesystem::path &b) {
  return resolved(a) == resolved(b);
}
