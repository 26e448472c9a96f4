// A loaded dynamic library: dlopen on Linux, LoadLibrary on Windows, unloaded on destruction.
#pragma once

#include <filesystem>

class QNDynamicLibrary {
public:
  // Throws QNHostError (LibraryNotFound, LibraryNotLoadable) with the platform's reason.
  explicit QNDynamicLibrary(const std::filesystem::path &path);
  ~QNDynamicLibrary();
  QNDynamicLibrary(const QNDynamicLibrary &) = delete;
  QNDynamicLibrary &operator=(const QNDynamicLibrary &) = delete;
  QNDynamicLibrary(QNDynamicLibrary &&) = delete;
  QNDynamicLibrary &operator=(QNDynamicLibrary &&) = delete;

  // The address of an exported symbol, or null when the library does not export it.
  void *symbol(const char *name) const;
  const std::filesystem::path &path() const { return m_path; }

private:
  std::filesystem::path m_path;
  void *m_handle = nullptr;
};
