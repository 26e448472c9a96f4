// Runs the driftel program as a separate process in a scratch folder of its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

class ScratchFolder {
public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder &) = delete;
  ScratchFolder &operator=(const ScratchFolder &) = delete;

  const std::filesystem::path &path() const { return m_path; }
  // Every file name in the folder, sorted.
  std::vector<std::string> files() const;
  // Runs the program with these arguments, the folder as working directory.
  ToolResult run(const std::vector<std::string> &arguments) const;

private:
  std::filesystem::path m_path;
};
