#include "QNWine.h"

#include "QNLibraryFile.h"
#include "QNProbeProcess.h"
#include "QNToolError.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace {

std::string environmentText(const char *name) {
  const char *value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

} // namespace

std::filesystem::path QNWine::cacheFolder() {
  for (const char *name : {"DRIFTEL_WINE_HOME", "DRIFTEL_CACHE"}) {
    if (const std::string named = environmentText(name); !named.empty()) {
      return std::filesystem::absolute(named).lexically_normal();
    }
  }
  if (const std::string cache = environmentText("XDG_CACHE_HOME"); !cache.empty()) {
    return std::filesystem::absolute(std::filesystem::path(cache) / "driftel").lexically_normal();
  }
  const std::string home = environmentText("HOME");
  if (home.empty()) {
    throw QNToolError("HOME is not set, so there is no cache folder for the Wine prefix (set "
                      "DRIFTEL_CACHE)");
  }
  return (std::filesystem::path(home) / ".cache/driftel").lexically_normal();
}

std::filesystem::path QNWine::prefix() {
  if (const std::string named = environmentText("DRIFTEL_WINEPREFIX"); !named.empty()) {
    return std::filesystem::absolute(named).lexically_normal();
  }
  return cacheFolder() / "wine-prefix";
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

// A helper of the kit: among the installed helpers, else in the source tree it was built from.
std::filesystem::path helperScript(const std::string &name) {
  std::error_code error;
  const auto installed = QNLibraryFile::helperDirectory() / name;
  if (std::filesystem::is_regular_file(installed, error)) {
    return installed;
  }
  return std::filesystem::path(DRIFTEL_SOURCE_SCRIPTS) / name;
}

std::filesystem::path relayProgram() {
  std::error_code error;
  for (const auto &candidate : {QNLibraryFile::helperDirectory() / "driftel-relay",
                                QNLibraryFile::toolDirectory() / "../launch/driftel-relay"}) {
    if (std::filesystem::is_regular_file(candidate, error)) {
      return candidate.lexically_normal();
    }
  }
  throw QNToolError("driftel-relay, which reaches the virtual machine, is not installed beside "
                    "driftel (build the target driftel_relay)");
}

// Runs a helper script; what it says goes to stderr, never to driftel's output, which may carry
// samples. Its exit status, or -1 when it could not start or was killed.
int runHelper(const std::vector<std::string> &words) {
  std::vector<char *> argv;
  std::vector<std::string> copy = words;
  for (std::string &word : copy) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    return -1;
  }
  if (child == 0) {
    ::dup2(2, 1);
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing >= 0) {
      ::dup2(nothing, 0);
    }
    ::execvp(argv[0], argv.data());
    std::_Exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string textOf(const std::filesystem::path &file) {
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  return text;
}

// The run's Wine: its route, and for the virtual machine the port and this run's folder.
struct WineRun {
  bool vm = false;
  int port = 0;
  std::filesystem::path stage;
  std::map<std::string, std::filesystem::path> staged;
  bool started_session = false;
  std::string owner;
};

WineRun &wineRun() {
  static WineRun run;
  return run;
}

void endRun() {
  WineRun &run = wineRun();
  std::error_code error;
  if (!run.stage.empty()) {
    std::filesystem::remove_all(run.stage, error);
  }
  if (run.started_session) {
    runHelper({"bash", helperScript("wine-session.sh").string(), "stop", run.owner});
  }
}

// A copy in this run's folder, made once per file: the machine caches what it read of a shared
// folder, so a file rebuilt since must reach it under a new name.
std::filesystem::path staged(const std::filesystem::path &file) {
  WineRun &run = wineRun();
  const std::string key = std::filesystem::absolute(file).lexically_normal().string();
  if (const auto found = run.staged.find(key); found != run.staged.end()) {
    return found->second;
  }
  const auto folder = run.stage / std::to_string(run.staged.size());
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const auto copy = folder / file.filename();
  if (error || !std::filesystem::copy_file(key, copy, error) || error) {
    throw QNToolError("cannot copy '" + key + "' where the virtual machine reads it (" +
                      folder.string() + "): " + error.message());
  }
  run.staged.emplace(key, copy);
  return copy;
}

// Folders of earlier runs that ended without removing theirs (killed): their process is gone.
void removeAbandonedStages(const std::filesystem::path &runs) {
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(runs, error)) {
    const std::string name = entry.path().filename().string();
    const long pid = std::strtol(name.c_str(), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::filesystem::remove_all(entry.path(), error);
    }
  }
}

bool vmPossible(std::string &missing) {
  if (!runQuietly({"/bin/sh", "-c", "command -v qemu-system-x86_64"}, std::chrono::seconds(10))) {
    missing = "qemu-system-x86_64 is not installed";
    return false;
  }
  if (!runQuietly({"/bin/sh", "-c", "ls /boot/vmlinuz-*-amd64"}, std::chrono::seconds(10))) {
    missing = "no Debian amd64 kernel is installed for it (linux-image-amd64)";
    return false;
  }
  return true;
}

// Decides the route once per run; empty when Wine runs, else why not.
std::string decideRoute(const std::filesystem::path &library) {
  // Appended rather than concatenated: GCC 12 at -O3 warns falsely about overlap (-Wrestrict).
  std::string dll = "'";
  dll += library.string();
  dll += "' is a Windows DLL (PE32 i386)";
  if (!runQuietly({"/bin/sh", "-c", "command -v wine && command -v wineserver"},
                  std::chrono::seconds(10))) {
    return dll + ", and running it needs Wine, which is not installed (bash "
                 "scripts/install-deps.sh installs wine and wine32:i386)";
  }
  const std::string forced = environmentText("DRIFTEL_WINE_ROUTE");
  std::string said;
  if (forced != "vm" &&
      runSaying(QNWine::command({"wine", "--version"}), std::chrono::seconds(30), said)) {
    if (!sessionRunning()) {
      std::atexit(endWine);
    }
    const auto helper = helperScript("wine-prefix.sh");
    if (!std::filesystem::exists(QNWine::prefix() / ".driftel-made") &&
        !std::filesystem::exists(QNWine::prefix() / "system.reg") &&
        runHelper({"bash", helper.string()}) != 0) {
      return "cannot make the Wine prefix " + QNWine::prefix().string() + " (see " +
             QNWine::prefix().string() + ".log)";
    }
    return {};
  }
  // Wine's own words say why ("Exec format error": the machine runs no 32-bit code).
  std::string direct = "Wine cannot run here: 'wine --version' fails";
  if (!said.empty()) {
    direct += " (" + said + ")";
  }
  if (forced == "vm") {
    direct = "DRIFTEL_WINE_ROUTE=vm asks for the virtual machine";
  }
  if (forced == "direct") {
    return dll + ", and " + direct;
  }
  if (environmentText("DRIFTEL_IN_VM") == "1") {
    return dll + ", and " + direct + "; this is the virtual machine, which starts no other";
  }
  if (std::string missing; !vmPossible(missing)) {
    return dll + ", and " + direct +
           "; the virtual machine that would run it cannot start: " + missing +
           " (bash scripts/install-deps.sh installs it)";
  }
  WineRun &run = wineRun();
  run.owner = "driftel-" + std::to_string(::getpid());
  const auto state = QNWine::cacheFolder() / "wine-session";
  std::error_code error;
  const bool running = textOf(state / "route") == "vm" && !textOf(state / "port").empty();
  std::fprintf(stderr,
               "driftel: this machine runs no 32-bit code; the DLL runs under Wine in a "
               "virtual machine (%s)\n",
               running ? "joining the running session" : "starting one for this run");
  std::atexit(endRun);
  if (runHelper({"bash", helperScript("wine-session.sh").string(), "start", run.owner,
                 std::to_string(::getpid())}) != 0) {
    run.started_session = textOf(state / "owner") == run.owner;
    return dll + ", and the virtual machine's Wine session did not start (its log: " +
           (state / "vm.log").string() + ")";
  }
  run.started_session = textOf(state / "owner") == run.owner;
  run.port = std::atoi(textOf(state / "port").c_str());
  if (textOf(state / "route") != "vm" || run.port <= 0) {
    return dll + ", and no Wine session runs in the virtual machine (" + state.string() + ")";
  }
  const auto runs = state / "runs";
  std::filesystem::create_directories(runs, error);
  removeAbandonedStages(runs);
  std::random_device entropy;
  run.stage = runs / (std::to_string(::getpid()) + "." + std::to_string(entropy()));
  if (!std::filesystem::create_directory(run.stage, error)) {
    return "cannot make " + run.stage.string() + ": " + error.message();
  }
  run.vm = true;
  return {};
}

} // namespace

bool QNWine::inVirtualMachine() { return wineRun().vm; }

std::vector<std::string> QNWine::probeCommand(const std::filesystem::path &library,
                                              const std::filesystem::path &probe) {
  // Decided once per run. Probes started side by side wait for that decision and for the files'
  // staging, and share its route (and, on the direct route, the prefix's one Wine server).
  static std::mutex preparing;
  const std::lock_guard lock(preparing);
  static std::optional<std::string> problem;
  if (!problem) {
    try {
      problem = decideRoute(library);
    } catch (const QNToolError &error) {
      problem = error.what();
    }
  }
  if (!problem->empty()) {
    throw QNToolError(*problem);
  }
  const WineRun &run = wineRun();
  if (!run.vm) {
    return command(
        {"wine", probe.string(), windowsPath(std::filesystem::absolute(library).string())});
  }
  std::vector<std::string> words{relayProgram().string(), "connect", std::to_string(run.port),
                                 "--"};
  // The run's copies are made once, whichever probe asks first.
  // The probe is told that the whole machine is emulated, so what rests on time, or on many
  // threads switching, is judged for that machine.
  const auto inside = command({"DRIFTEL_PROBE_EMULATOR=qemu-system-x86_64", "wine",
                               staged(probe).string(), windowsPath(staged(library))});
  words.insert(words.end(), inside.begin(), inside.end());
  return words;
}
