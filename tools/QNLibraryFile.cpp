#include "QNLibraryFile.h"

#include "QNInputFile.h"
#include "QNPeImage.h"
#include "QNProbeProcess.h"
#include "QNToolError.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace {

uint16_t word16(const unsigned char *bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

std::filesystem::path ownDirectory() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
}

// The probe of a target: named by an environment variable, beside driftel, or in the build
// tree of the target's own preset next to driftel's.
std::filesystem::path findProbe(const char *variable, const char *beside,
                                const std::filesystem::path &in_build_tree) {
  if (const char *named = std::getenv(variable); named != nullptr && *named != '\0') {
    return named;
  }
  const std::filesystem::path here = ownDirectory();
  std::error_code error;
  for (const auto &candidate : {here / beside, here / in_build_tree}) {
    if (std::filesystem::is_regular_file(candidate, error)) {
      return candidate.lexically_normal();
    }
  }
  throw QNToolError(std::string("no probe to run this library: build it (") +
                    in_build_tree.lexically_normal().string() +
                    " beside driftel's build) or name it in " + variable);
}

} // namespace

const char *QNLibraryFile::targetName(QNLibraryTarget target) {
  switch (target) {
  case QNLibraryTarget::X86_64:
    return "x86-64";
  case QNLibraryTarget::I386:
    return "i386";
  case QNLibraryTarget::Win32:
    return "Win32";
  }
  return "";
}

QNLibraryTarget QNLibraryFile::inspect(const std::filesystem::path &library) {
  // Appended rather than concatenated: GCC 12 at -O3 warns falsely about overlap (-Wrestrict).
  std::string name = "'";
  name += library.string();
  name += "'";
  std::error_code error;
  if (!std::filesystem::exists(library, error)) {
    throw QNToolError("no library at " + name);
  }
  if (std::filesystem::is_directory(library, error)) {
    throw QNToolError("cannot load " + name + ": it is a directory");
  }
  QNInputFile::requireRegular(library);
  std::ifstream file(library, std::ios::binary);
  std::array<unsigned char, 512> header{};
  file.read(reinterpret_cast<char *>(header.data()), static_cast<std::streamsize>(header.size()));
  const auto got = static_cast<size_t>(file.gcount());
  if (!file.good() && got == 0) {
    throw QNToolError("cannot read " + name);
  }
  if (got >= 20 && std::memcmp(header.data(),
                               "\x7f"
                               "ELF",
                               4) == 0) {
    const int elf_class = header[4];
    const uint16_t machine = word16(header.data() + 18);
    if (elf_class == 2 && machine == 62) {
      return QNLibraryTarget::X86_64;
    }
    if (elf_class == 1 && machine == 3) {
      return QNLibraryTarget::I386;
    }
    throw QNToolError(name + " is an ELF file for machine " + std::to_string(machine) + " (class " +
                      std::to_string(elf_class) + "); driftel runs x86-64 and i386 libraries");
  }
  if (got >= 2 && header[0] == 'M' && header[1] == 'Z') {
    QNPeImage image;
    try {
      image = QNPeImage::parse(QNPeImage::readFile(library));
    } catch (const QNPeImage::Malformed &problem) {
      throw QNToolError(name + " is a damaged Windows module: " + problem.what());
    }
    if (image.machine() == QNPeImage::kMachineI386 &&
        image.optionalMagic() == QNPeImage::kPe32Magic) {
      return QNLibraryTarget::Win32;
    }
    throw QNToolError(name + " is a " + image.formatName() +
                      " Windows module; modules of this interface are 32-bit x86 DLLs");
  }
  throw QNToolError(name + " is not a module library (neither an ELF shared object nor a "
                           "Windows DLL)");
}

std::vector<std::vector<std::string>>
QNLibraryFile::probeCommands(QNLibraryTarget target, const std::filesystem::path &library) {
  const std::string path =
      library.empty() ? std::string() : std::filesystem::absolute(library).string();
  switch (target) {
  case QNLibraryTarget::X86_64: {
    const auto probe = findProbe("DRIFTEL_PROBE_X86_64", "driftel-probe", "../probe/driftel-probe");
    if (library.empty()) {
      return {{probe.string()}};
    }
    return {{probe.string(), path}};
  }
  case QNLibraryTarget::I386: {
    const auto probe =
        findProbe("DRIFTEL_PROBE_I386", "driftel-probe-i386", "../../i386/probe/driftel-probe");
    // Where the kernel runs no 32-bit code, the probe runs under user-mode emulation.
    std::vector<std::vector<std::string>> commands{{probe.string(), path}};
    for (const char *qemu : {"/usr/bin/qemu-i386-static", "/usr/bin/qemu-i386"}) {
      if (::access(qemu, X_OK) == 0) {
        // The probe is told, so what rests on time is given as information only.
        commands.push_back(
            {"/usr/bin/env", "DRIFTEL_PROBE_EMULATOR=qemu-i386", qemu, probe.string(), path});
      }
    }
    return commands;
  }
  case QNLibraryTarget::Win32: {
    const auto probe = findProbe("DRIFTEL_PROBE_WIN32", "driftel-probe.exe",
                                 "../../win32/probe/driftel-probe.exe");
#if defined(_WIN32)
    return {{probe.string(), path}};
#else
    QNWine::require(library);
    return {QNWine::command({"wine", probe.string(), QNWine::windowsPath(path)})};
#endif
  }
  }
  throw QNToolError("'" + library.string() + "' is for no target driftel knows");
}

// Wine, for running the Win32 probe on Linux.

std::filesystem::path QNWine::prefix() {
  if (const char *named = std::getenv("DRIFTEL_WINEPREFIX"); named != nullptr && *named != '\0') {
    return std::filesystem::absolute(named).lexically_normal();
  }
  // driftel lives in build/<preset>/tools/; the prefix is build/wine-prefix.
  return (ownDirectory() / "../../wine-prefix").lexically_normal();
}

std::vector<std::string> QNWine::command(const std::vector<std::string> &words) {
  std::vector<std::string> command{"/usr/bin/env", "WINEPREFIX=" + prefix().string(),
                                   "WINEDEBUG=-all",
                                   // No installer dialogs for the .NET and HTML runtimes, and no
                                   // crash dialog: the probe reports crashes itself.
                                   "WINEDLLOVERRIDES=mscoree,mshtml,winedbg.exe="};
  command.insert(command.end(), words.begin(), words.end());
  return command;
}

std::string QNWine::windowsPath(const std::string &path) {
  // Wine maps the Unix root to drive Z: in every prefix it makes.
  std::string result = "Z:" + path;
  std::replace(result.begin(), result.end(), '/', '\\');
  return result;
}

namespace {

// The words as one shell command line, each quoted, after start ("exec").
std::string shellLine(std::string start, const std::vector<std::string> &words) {
  for (const std::string &word : words) {
    std::string quoted = "'";
    for (const char c : word) {
      quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    start += " " + quoted + "'";
  }
  return start;
}

// Runs a command with its output discarded; true when it ends with status 0 in time.
bool runQuietly(const std::vector<std::string> &words, std::chrono::seconds limit) {
  const std::string line = shellLine("exec", words) + " >/dev/null 2>&1 </dev/null";
  try {
    QNProbeProcess process({{"/bin/sh", "-c", line}});
    const QNProbeExit exit = process.finish(QNProbeProcess::Clock::now() + limit);
    return exit.kind == QNProbeExit::Kind::Exited && exit.status == 0;
  } catch (const QNToolError &) {
    return false;
  }
}

// Runs a command; true when it ends with status 0 within the limit. Otherwise said is the last
// line it wrote to its stdout or stderr ("Exec format error"), or what stopped it: for saying
// why Wine cannot run in Wine's own words.
bool runSaying(const std::vector<std::string> &words, std::chrono::seconds limit,
               std::string &said) {
  const std::string line =
      shellLine("timeout -k 2 " + std::to_string(limit.count()), words) + " 2>&1 </dev/null";
  std::FILE *pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) {
    said = std::strerror(errno);
    return false;
  }
  std::string last;
  std::string current;
  for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
    if (c == '\n') {
      if (!current.empty()) {
        last = current;
      }
      current.clear();
    } else {
      current += static_cast<char>(c);
    }
  }
  if (!current.empty()) {
    last = current;
  }
  const int status = pclose(pipe);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return true;
  }
  said = WIFEXITED(status) && WEXITSTATUS(status) == 124
             ? "no answer within " + std::to_string(limit.count()) + " s"
             : last;
  return false;
}

// At the end of a run that used Wine: every process of the private prefix ends, the server too.
void endWine() { runQuietly(QNWine::command({"wineserver", "-k"}), std::chrono::seconds(10)); }

// Whether a Wine server already serves the prefix: a session someone keeps for many runs (the
// test suite's, say), which a run must leave as it found it. The server listens on a socket in a
// folder named after the prefix folder's device and inode, under a folder of the user's in /tmp
// (".wine-UID", or "wine-XXXXXX" where Wine makes it with a random name).
bool sessionRunning() {
  struct stat folder {};
  if (::stat(QNWine::prefix().c_str(), &folder) != 0) {
    return false;
  }
  char server[64];
  std::snprintf(server, sizeof server, "server-%llx-%llx",
                static_cast<unsigned long long>(folder.st_dev),
                static_cast<unsigned long long>(folder.st_ino));
  const std::string own = ".wine-" + std::to_string(::getuid());
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator("/tmp", error)) {
    const std::string name = entry.path().filename().string();
    struct stat base {};
    if ((name != own && name.rfind("wine-", 0) != 0) || ::lstat(entry.path().c_str(), &base) != 0 ||
        !S_ISDIR(base.st_mode) || base.st_uid != ::getuid()) {
      continue;
    }
    const std::string path = (entry.path() / server / "socket").string();
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
      continue;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
      return false;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets interface's type.
    const bool running =
        ::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(socket);
    if (running) {
      return true;
    }
  }
  return false;
}

} // namespace

void QNWine::require(const std::filesystem::path &library) {
  // Decided once per run: whether Wine runs here, and the prefix made.
  static std::optional<std::string> problem;
  if (!problem) {
    problem = std::string();
    // Appended rather than concatenated: GCC 12 at -O3 warns falsely about overlap (-Wrestrict).
    std::string dll = "'";
    dll += library.string();
    dll += "' is a Windows DLL (PE32 i386)";
    if (!runQuietly({"/bin/sh", "-c", "command -v wine && command -v wineserver"},
                    std::chrono::seconds(10))) {
      *problem = dll + ", and running it needs Wine, which is not installed (bash "
                       "scripts/install-deps.sh installs wine and wine32:i386)";
    } else if (std::string said;
               !runSaying(command({"wine", "--version"}), std::chrono::seconds(30), said)) {
      // Wine's own words say why ("Exec format error": the machine runs no 32-bit code).
      *problem = dll + ", and Wine cannot run here: 'wine --version' fails" +
                 (said.empty() ? std::string() : " (" + said + ")");
    } else {
      if (!sessionRunning()) {
        std::atexit(endWine);
      }
      std::error_code error;
      if (!std::filesystem::exists(prefix() / "system.reg", error)) {
        std::fprintf(stderr, "driftel: making the Wine prefix %s (once; it takes a while)\n",
                     prefix().string().c_str());
        std::filesystem::create_directories(prefix().parent_path(), error);
        // The server writes the new registry when it ends, after its last process.
        if (!runQuietly(command({"wineboot", "--init"}), std::chrono::seconds(1500)) ||
            !runQuietly(command({"wineserver", "-w"}), std::chrono::seconds(900))) {
          *problem = "cannot make the Wine prefix " + prefix().string() +
                     " (bash scripts/wine-prefix.sh makes it and shows why)";
        }
      }
    }
  }
  if (!problem->empty()) {
    throw QNToolError(*problem);
  }
}
