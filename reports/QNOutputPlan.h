// The files a run writes, and how each is written. A regular file (or a path where none exists
// yet) is written to a temporary file created exclusively, under an unpredictable name, beside
// it, and all of a run's temporaries replace their targets together at commit, or none does.
// Every step names the temporary relative to its folder's descriptor, so a folder renamed during
// the run still loses its temporary. A character device, a FIFO, "-" (standard output) and a
// descriptor of the process (/dev/stdout, /dev/fd/N, a shell's >(...)) are written directly:
// there is nothing to replace. A symbolic link is written through to the file it names. A file
// the user made read-only is refused. Every write is buffered and checked.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class QNOutput {
public:
  ~QNOutput();
  QNOutput(const QNOutput &) = delete;
  QNOutput &operator=(const QNOutput &) = delete;

  // The path as given, for messages.
  const std::string &name() const { return m_name; }
  // Written directly rather than through a temporary file.
  bool isStream() const { return m_stream; }
  // Throws QNToolError naming the target and the reason.
  void write(const void *data, size_t size);
  void write(const std::string &text) { write(text.data(), text.size()); }
  // Sends the buffered bytes on their way.
  void flush();

private:
  friend class QNOutputPlan;
  QNOutput() = default;
  void open();
  void finish();
  [[noreturn]] void fail(int error) const;

  std::string m_name;
  std::filesystem::path m_destination; // the file the temporary replaces, links resolved
  int m_folder = -1;                   // the destination's folder
  std::string m_leaf;                  // the destination's name in it
  std::string m_temporary;             // the temporary's name in it; empty when none
  bool m_stream = false;
  int m_inherited = -1; // a descriptor of the process written directly ("-" is 1)
  bool m_stdout = false;
  bool m_existed = false;
  mode_t m_mode = 0;
  int m_fd = -1;
  std::vector<char> m_buffer;
  size_t m_used = 0;
};

class QNOutputPlan {
public:
  // prefix: the program and command, for the signal guard's lines.
  QNOutputPlan() = default;
  // Removes every temporary file unless committed.
  ~QNOutputPlan();
  QNOutputPlan(const QNOutputPlan &) = delete;
  QNOutputPlan &operator=(const QNOutputPlan &) = delete;

  // A file no output may name (the module library, a reference); what says which ("the library").
  void protect(const std::filesystem::path &path, const std::string &what);
  // Checks the path at once, before any work: its folder, what it is, that no other output or
  // protected file is the same file. Throws QNToolError. Nothing is created yet.
  QNOutput &add(const std::string &target);
  // Creates the temporaries and opens the streams. Throws QNToolError.
  void open();
  // Finishes every output, then puts all temporaries in place, or, when one cannot be, leaves
  // every target as it was. Throws QNToolError.
  void commit();

  bool writesStandardOutput() const;
  // What a failure leaves: "no file written", with a word about a stream cut short.
  std::string abandonNote() const;
  const std::vector<std::unique_ptr<QNOutput>> &outputs() const { return m_outputs; }

  // Whether two paths name one file, however they are spelt ("a.wav", "./a.wav", links).
  static bool sameFile(const std::filesystem::path &a, const std::filesystem::path &b);

private:
  void removeTemporaries();

  struct Protected {
    std::filesystem::path path;
    std::string what;
  };
  std::vector<Protected> m_protected;
  std::vector<std::unique_ptr<QNOutput>> m_outputs;
  bool m_committed = false;
};
