// Runs the driftel program as a separate process in a scratch folder of its own.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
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

// For tests that signal a running render: starts `driftel render ARGUMENTS` in the folder, its
// stderr in err.txt there, and returns the child's process id. The signals in ignored are
// ignored when it starts, as nohup or a shell's background job leaves them.
pid_t startRender(const ScratchFolder &folder, std::vector<const char *> arguments,
                  const std::vector<int> &ignored = {});
// How a child ended: its exit status, or -SIGNAL when a signal ended it. Waits for it.
int waitForEnd(pid_t child);
// Waits until the render's temporary files exist (a loaded machine may take a while), then a
// little longer so the render is well under way.
void waitForFiles(const ScratchFolder &folder, size_t count);
// What the render wrote to its stderr (err.txt).
std::string errorText(const ScratchFolder &folder);
