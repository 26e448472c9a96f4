/*
 * Runs the driftel tool as a child process inside a temporary folder that belongs to one test.
 * Each ScratchFolder creates a uniquely named directory on construction and deletes it on
 * destruction. run() passes arguments through a quoted shell command and collects the exit status,
 * stdout and stderr. startRender() forks and execs the render directly and returns the pid, so a
 * test can signal it. The test then reaps it with waitForEnd(), polls with waitForFiles() and
 * reads err.txt with errorText().
 */
#include "ToolRun.h"
#include "TestFiles.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s' and the shell sees one word.
std::string quoted(const std::string &text) {
  std::string result = "'";
  for (const char c : text) {
    result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return result + "'";
}

} // namespace

ScratchFolder::ScratchFolder() {
  // The pid keeps names distinct between processes, and this counter keeps them distinct between
  // folders in one process.
  static std::atomic<int> next{0};
  m_path = std::filesystem::temp_directory_path() /
           ("driftel-tool-test-" + std::to_string(getpid()) + "-" + std::to_string(next++));
  // Clears anything left by an earlier process that had the same pid.
  std::filesystem::remove_all(m_path);
  std::filesystem::create_directories(m_path);
}

ScratchFolder::~ScratchFolder() {
  // Uses the error_code overload so the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::vector<std::string> ScratchFolder::files() const {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(m_path)) {
    names.push_back(std::filesystem::relative(entry.path(), m_path).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

ToolResult ScratchFolder::run(const std::vector<std::string> &arguments) const {
  // The capture files sit beside the folder rather than in it, so files() never lists them.
  const std::filesystem::path out = m_path.parent_path() / (m_path.filename().string() + ".out");
  const std::filesystem::path err = m_path.parent_path() / (m_path.filename().string() + ".err");
  // driftel ends with this test, a test killed at its time limit included, and so do the probes
  // it started (and, through them, anything they run in the Wine session's virtual machine).
  std::string command =
      "cd " + quoted(m_path.string()) + " && exec setpriv --pdeathsig KILL " + quoted(DRIFTEL_TOOL);
  for (const std::string &argument : arguments) {
    command += " " + quoted(argument);
  }
  // Stdin comes from /dev/null, so the tool cannot block reading the test's input.
  command += " >" + quoted(out.string()) + " 2>" + quoted(err.string()) + " </dev/null";
  const int raw = std::system(command.c_str());
  ToolResult result;
  // system() returns a wait status; an end by signal becomes -1.
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = fileBytes(out);
  result.err = fileBytes(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return result;
}

pid_t startRender(const ScratchFolder &folder, std::vector<const char *> arguments,
                  const std::vector<int> &ignored) {
  const std::string err = (folder.path() / "err.txt").string();
  // The tool path becomes argv[0], and execv needs the trailing nullptr.
  arguments.insert(arguments.begin(), {DRIFTEL_TOOL, "render"});
  arguments.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // The exit codes 99 and 98 separate a failed set-up from a failed exec.
    if (chdir(folder.path().c_str()) != 0 || freopen(err.c_str(), "w", stderr) == nullptr) {
      _exit(99);
    }
    for (const int signal_number : ignored) {
      // POSIX keeps ignored signals ignored across execv, so the render starts with them ignored.
      signal(signal_number, SIG_IGN);
    }
    execv(DRIFTEL_TOOL, const_cast<char *const *>(arguments.data()));
    _exit(98);
  }
  return child;
}

int waitForEnd(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) {
    // -1000 cannot be confused with an exit status (0 to 255) or a negated signal.
    return -1000;
  }
  // For example, a render ended by SIGTERM gives -15.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

void waitForFiles(const ScratchFolder &folder, size_t count) {
  // Waits at most 1000 × 10 ms, about 10 s, and then the 200 ms below even if the count was never
  // reached.
  for (int i = 0; i < 1000 && folder.files().size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

std::string errorText(const ScratchFolder &folder) {
  std::ifstream file(folder.path() / "err.txt");
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}
