#include "QNOutputPlan.h"

#include "QNSignalGuard.h"
#include "QNToolError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <random>
#include <system_error>

namespace {

constexpr size_t kBufferBytes = size_t{1} << 18;
constexpr int kMaxLinks = 40;
constexpr const char *kStandardOutput = "-";
constexpr int kMaxAttempts = 100;

std::string cannotWrite(const std::string &name, const std::string &reason) {
  return "cannot write '" + name + "': " + reason;
}

// The descriptor a path names when it is one of the process's own: standard output's names and
// the /dev/fd/N a shell hands out for >(...). Such a path is a pipe to write, like "-", not a
// file to replace. -1 for any other path.
int descriptorNamed(const std::string &path) {
  if (path == "/dev/stdout") {
    return STDOUT_FILENO;
  }
  if (path == "/dev/stderr") {
    return STDERR_FILENO;
  }
  for (const std::string_view folder : {"/dev/fd/", "/proc/self/fd/"}) {
    if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0) {
      int fd = -1;
      const char *end = path.data() + path.size();
      const auto [stop, error] = std::from_chars(path.data() + folder.size(), end, fd);
      return error == std::errc() && stop == end && fd >= 0 ? fd : -1;
    }
  }
  return -1;
}

// Follows symbolic links to the path they finally name, which need not exist yet: writing
// through a link writes the file it points to and leaves the link a link.
std::filesystem::path throughLinks(std::filesystem::path path, const std::string &name) {
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return path;
    }
    std::error_code error;
    const std::filesystem::path link = std::filesystem::read_symlink(path, error);
    if (error) {
      throw QNToolError(cannotWrite(name, error.message()));
    }
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  throw QNToolError(cannotWrite(name, std::strerror(ELOOP)));
}

// One spelling per file: the device and inode of an existing file, else its resolved path.
std::string identity(const std::filesystem::path &path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  }
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) {
    return path.lexically_normal().string();
  }
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
  return (error ? absolute.lexically_normal() : canonical).string();
}

mode_t newFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// A name of this process's own beside the target, in the folder open as folder_fd: created
// exclusively (O_EXCL), so neither a file nor a link planted under a guessed name is ever
// opened. The target's name is shortened where the whole would pass the folder's limit.
int createExclusive(int folder_fd, const std::string &leaf, const std::string &suffix,
                    std::string &created) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr size_t kRandomLetters = 6;
  long limit = fpathconf(folder_fd, _PC_NAME_MAX);
  if (limit <= 0) {
    limit = NAME_MAX;
  }
  const size_t fixed = 2 + kRandomLetters + suffix.size(); // the dots, the letters, the suffix
  const std::string stem =
      leaf.substr(0, static_cast<size_t>(limit) > fixed ? static_cast<size_t>(limit) - fixed : 0);
  std::random_device random;
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::string name = "." + stem + ".";
    for (size_t i = 0; i < kRandomLetters; ++i) {
      name += kLetters[pick(random)];
    }
    name += suffix;
    const int fd = openat(folder_fd, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      created = std::move(name);
      return fd;
    }
    if (errno != EEXIST) {
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

} // namespace

QNOutput::~QNOutput() {
  if (m_fd >= 0 && m_inherited < 0) {
    close(m_fd);
  }
  if (m_folder >= 0) {
    close(m_folder);
  }
}

void QNOutput::fail(int error) const {
  if (error == EINTR) {
    QNSignalGuard::throwIfInterrupted(m_stream ? "no file written (the output to '" + m_name +
                                                     "' stops short)"
                                               : std::string("no file written"));
  }
  throw QNToolError(cannotWrite(m_name, std::strerror(error)));
}

void QNOutput::open() {
  if (m_inherited >= 0) {
    m_fd = m_inherited;
  } else if (m_stream) {
    // No O_CREAT, no O_TRUNC: this opens only what is there, and a FIFO waits for its reader.
    int fd = -1;
    do {
      fd = ::open(m_destination.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR && QNSignalGuard::pending() == 0);
    if (fd < 0) {
      fail(errno);
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !(S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode))) {
      close(fd);
      throw QNToolError(cannotWrite(m_name, "it changed while being opened"));
    }
    m_fd = fd;
  } else {
    m_fd = createExclusive(m_folder, m_leaf, ".tmp", m_temporary);
    if (m_fd < 0) {
      fail(errno);
    }
    QNSignalGuard::registerTemporary(m_folder, m_temporary);
    if (fchmod(m_fd, m_mode) != 0) {
      fail(errno);
    }
  }
  m_buffer.resize(kBufferBytes);
}

void QNOutput::write(const void *data, size_t size) {
  const auto *bytes = static_cast<const char *>(data);
  if (m_used + size > m_buffer.size()) {
    flush();
    if (size >= m_buffer.size()) {
      // Large writes go straight through.
      while (size > 0) {
        // A signal noted before a write that then blocks (a stalled pipe) would be lost.
        if (QNSignalGuard::pending() != 0) {
          fail(EINTR);
        }
        const ssize_t written = ::write(m_fd, bytes, size);
        if (written < 0) {
          if (errno == EINTR && QNSignalGuard::pending() == 0) {
            continue;
          }
          fail(errno);
        }
        bytes += written;
        size -= static_cast<size_t>(written);
      }
      return;
    }
  }
  std::memcpy(m_buffer.data() + m_used, bytes, size);
  m_used += size;
}

void QNOutput::flush() {
  size_t done = 0;
  while (done < m_used) {
    if (QNSignalGuard::pending() != 0) {
      fail(EINTR);
    }
    const ssize_t written = ::write(m_fd, m_buffer.data() + done, m_used - done);
    if (written < 0) {
      if (errno == EINTR && QNSignalGuard::pending() == 0) {
        continue;
      }
      fail(errno);
    }
    done += static_cast<size_t>(written);
  }
  m_used = 0;
}

void QNOutput::finish() {
  flush();
  if (m_inherited >= 0) {
    // Standard output and standard error stay open for the messages; another descriptor (a
    // shell's >(...)) is closed, so its reader sees the end.
    if (m_inherited > STDERR_FILENO) {
      const int fd = m_fd;
      m_fd = -1;
      m_inherited = -1;
      if (close(fd) != 0 && errno != EINTR) {
        fail(errno);
      }
    }
    return;
  }
  const int fd = m_fd;
  m_fd = -1;
  // A file system may report a failed write only here.
  if (close(fd) != 0 && errno != EINTR) {
    fail(errno);
  }
}

QNOutputPlan::~QNOutputPlan() {
  if (!m_committed) {
    removeTemporaries();
  }
}

void QNOutputPlan::removeTemporaries() {
  for (const auto &output : m_outputs) {
    if (!output->m_temporary.empty()) {
      unlinkat(output->m_folder, output->m_temporary.c_str(), 0);
      output->m_temporary.clear();
    }
  }
  QNSignalGuard::forgetTemporaries();
}

void QNOutputPlan::protect(const std::filesystem::path &path, const std::string &what) {
  m_protected.push_back({path, what});
}

bool QNOutputPlan::sameFile(const std::filesystem::path &a, const std::filesystem::path &b) {
  return identity(a) == identity(b);
}

QNOutput &QNOutputPlan::add(const std::string &target) {
  auto output = std::unique_ptr<QNOutput>(new QNOutput());
  output->m_name = target;
  const int inherited = target == kStandardOutput ? STDOUT_FILENO : descriptorNamed(target);
  if (inherited >= 0) {
    if (fcntl(inherited, F_GETFD) < 0) {
      throw QNToolError(cannotWrite(target, std::strerror(errno)));
    }
    if (inherited == STDOUT_FILENO && writesStandardOutput()) {
      throw QNToolError("two outputs would be written to standard output ('-')");
    }
    for (const auto &earlier : m_outputs) {
      if (earlier->m_inherited == inherited) {
        throw QNToolError("two outputs would be written to '" + target + "'");
      }
    }
    output->m_stream = true;
    output->m_inherited = inherited;
    output->m_stdout = inherited == STDOUT_FILENO;
    output->m_destination = target;
    m_outputs.push_back(std::move(output));
    return *m_outputs.back();
  }
  const std::filesystem::path spelt = target;
  if (spelt.filename().empty()) {
    throw QNToolError(cannotWrite(target, "not a file name"));
  }
  const std::filesystem::path path = throughLinks(spelt, target);
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      throw QNToolError(cannotWrite(target, "it is a directory"));
    }
    if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) {
      output->m_stream = true;
    } else if (S_ISREG(info.st_mode)) {
      // Read-only is the user's word that the file stays; the superuser, whom access() lets
      // write anything, is held to the permissions too.
      if ((info.st_mode & 0222) == 0 || access(path.c_str(), W_OK) != 0) {
        throw QNToolError(cannotWrite(target, "it is read-only"));
      }
      output->m_existed = true;
      output->m_mode = static_cast<mode_t>(info.st_mode & 07777);
    } else {
      throw QNToolError(cannotWrite(target, "it is neither a file, a character device nor a FIFO"));
    }
  } else if (errno != ENOENT) {
    throw QNToolError(cannotWrite(target, std::strerror(errno)));
  } else {
    output->m_mode = newFileMode();
  }
  if (!output->m_stream) {
    // The temporary file is made in the target's folder, so that folder must take new files.
    // The folder is held open from now on: whatever it is renamed to, its files are found.
    const std::filesystem::path folder =
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const int folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) {
      throw QNToolError(cannotWrite(target, std::strerror(errno)));
    }
    output->m_folder = folder_fd;
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
      throw QNToolError(cannotWrite(target, std::strerror(errno)));
    }
    output->m_leaf = path.filename().string();
    if (output->m_leaf.size() > static_cast<size_t>(NAME_MAX)) {
      throw QNToolError(cannotWrite(target, std::strerror(ENAMETOOLONG)));
    }
  }
  output->m_destination = path;
  const std::string id = identity(path);
  for (const Protected &file : m_protected) {
    if (!file.path.empty() && identity(file.path) == id) {
      throw QNToolError("an output would overwrite " + file.what + " '" + file.path.string() + "'");
    }
  }
  // Several outputs may go to one character device (/dev/null): nothing is replaced there, and
  // nothing read back.
  const bool device = output->m_stream && stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
  for (const auto &earlier : m_outputs) {
    if (!device && earlier->m_inherited < 0 && identity(earlier->m_destination) == id) {
      throw QNToolError("two outputs would be written to '" + target + "'");
    }
  }
  m_outputs.push_back(std::move(output));
  return *m_outputs.back();
}

void QNOutputPlan::open() {
  for (const auto &output : m_outputs) {
    if (output->m_fd < 0) {
      output->open();
    }
  }
}

bool QNOutputPlan::writesStandardOutput() const {
  for (const auto &output : m_outputs) {
    if (output->m_stdout) {
      return true;
    }
  }
  return false;
}

std::string QNOutputPlan::abandonNote() const {
  std::string streams;
  for (const auto &output : m_outputs) {
    if (output->m_stream && output->m_fd >= 0) {
      streams += (streams.empty() ? "" : ", ") + std::string("'") + output->m_name + "'";
    }
  }
  return streams.empty() ? "no file written"
                         : "no file written (the output to " + streams + " stops short)";
}

void QNOutputPlan::commit() {
  for (const auto &output : m_outputs) {
    output->finish();
  }
  // From here to the end the renames are one step: no signal cuts them in two.
  const QNSignalGuard::Hold hold;
  QNSignalGuard::throwIfInterrupted(abandonNote());
  struct Step {
    QNOutput *output;
    std::string backup;       // the old file, kept under a name of its own until the end
    bool moved_aside = false; // the old file was renamed away rather than linked
    bool placed = false;
  };
  std::vector<Step> steps;
  for (const auto &output : m_outputs) {
    if (!output->m_temporary.empty()) {
      steps.push_back({output.get(), {}, false, false});
    }
  }
  const auto undo = [&steps] {
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
      const QNOutput &output = *step->output;
      const int folder = output.m_folder;
      if ((step->placed || step->moved_aside) && !step->backup.empty()) {
        renameat(folder, step->backup.c_str(), folder, output.m_leaf.c_str());
      } else if (step->placed) {
        unlinkat(folder, output.m_leaf.c_str(), 0);
      } else if (!step->backup.empty()) {
        unlinkat(folder, step->backup.c_str(), 0);
      }
    }
  };
  for (Step &step : steps) {
    QNOutput &output = *step.output;
    const int folder = output.m_folder;
    const char *leaf = output.m_leaf.c_str();
    int error = 0;
    struct stat info {};
    if (fstatat(folder, leaf, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
      // A second name for the old file, so it can be put back if a later output fails. A hard
      // link keeps the target in place throughout; where links are not possible, it moves aside.
      const int fd = createExclusive(folder, output.m_leaf, ".old", step.backup);
      if (fd < 0) {
        error = errno;
      } else {
        close(fd);
        unlinkat(folder, step.backup.c_str(), 0);
        if (linkat(folder, leaf, folder, step.backup.c_str(), 0) != 0) {
          if (renameat(folder, leaf, folder, step.backup.c_str()) == 0) {
            step.moved_aside = true;
          } else {
            error = errno;
            step.backup.clear();
          }
        }
      }
    }
    if (error == 0 && renameat(folder, output.m_temporary.c_str(), folder, leaf) != 0) {
      error = errno;
    }
    if (error != 0) {
      undo();
      removeTemporaries();
      throw QNToolError(cannotWrite(output.m_name, std::strerror(error)) +
                        "; every file is left as it was");
    }
    step.placed = true;
  }
  for (const Step &step : steps) {
    if (!step.backup.empty()) {
      unlinkat(step.output->m_folder, step.backup.c_str(), 0);
    }
    step.output->m_temporary.clear();
  }
  QNSignalGuard::forgetTemporaries();
  m_committed = true;
}
