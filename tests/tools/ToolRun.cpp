#include "ToolRun.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string quoted(const std::string &text) {
  std::string result = "'";
  for (const char c : text) {
    result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return result + "'";
}

std::string contents(const std::filesystem::path &path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

} // namespace

ScratchFolder::ScratchFolder() {
  static std::atomic<int> next{0};
  m_path = std::filesystem::temp_directory_path() /
           ("driftel-tool-test-" + std::to_string(getpid()) + "-" + std::to_string(next++));
  std::filesystem::remove_all(m_path);
  std::filesystem::create_directories(m_path);
}

ScratchFolder::~ScratchFolder() {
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
  const std::filesystem::path out = m_path.parent_path() / (m_path.filename().string() + ".out");
  const std::filesystem::path err = m_path.parent_path() / (m_path.filename().string() + ".err");
  std::string command = "cd " + quoted(m_path.string()) + " && " + quoted(DRIFTEL_TOOL);
  for (const std::string &argument : arguments) {
    command += " " + quoted(argument);
  }
  command += " >" + quoted(out.string()) + " 2>" + quoted(err.string()) + " </dev/null";
  const int raw = std::system(command.c_str());
  ToolResult result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = contents(out);
  result.err = contents(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return result;
}
