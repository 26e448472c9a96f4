/*
 * Loads a dynamic library from a path, checking first that something exists there and is not a
 * directory. Each failure becomes a QNHostError carrying the platform loader's reason. After a
 * successful load it passes the handle to QNModuleWatch, looks up symbols on request and unloads
 * on destruction.
 */
#include "QNDynamicLibrary.h"

#include "QNModuleCall.h"

#include "QNHostError.h"

#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

std::string quoted(const std::filesystem::path &path) { return "'" + path.string() + "'"; }

#if defined(_WIN32)
std::string lastPlatformError() {
  return std::system_category().message(static_cast<int>(GetLastError()));
}
#else
std::string lastPlatformError() {
  // dlerror() reports the most recent dl failure, so it must run straight after the failed dlopen.
  const char *reason = dlerror();
  return reason != nullptr ? reason : "unknown reason";
}
#endif

} // namespace

QNDynamicLibrary::QNDynamicLibrary(const std::filesystem::path &path) : m_path(path) {
  // The error_code overloads keep filesystem errors from throwing; exists() then returns false and
  // the path is reported as not found.
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    throw QNHostError(QNHostErrorKind::LibraryNotFound, "no library at " + quoted(path));
  }
  if (std::filesystem::is_directory(path, error)) {
    throw QNHostError(QNHostErrorKind::LibraryNotLoadable,
                      "cannot load " + quoted(path) + ": it is a directory");
  }
#if defined(_WIN32)
  m_handle = reinterpret_cast<void *>(LoadLibraryW(path.wstring().c_str()));
#else
  // A bare file name would make dlopen search the system's library paths instead.
  const std::filesystem::path local = path.has_parent_path() ? path : "./" / path;
  // RTLD_NOW resolves every undefined symbol here, so a missing one fails the load rather than a
  // later call; RTLD_LOCAL keeps the library's symbols out of later global lookups.
  m_handle = dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
  if (m_handle == nullptr) {
    throw QNHostError(QNHostErrorKind::LibraryNotLoadable,
                      "cannot load " + quoted(path) + ": " + lastPlatformError());
  }
  // Reached only with a non-null handle.
  QNModuleWatch::libraryLoaded(m_handle);
}

QNDynamicLibrary::~QNDynamicLibrary() {
#if defined(_WIN32)
  FreeLibrary(reinterpret_cast<HMODULE>(m_handle));
#else
  // The handle is never null here, because a failed load throws from the constructor.
  dlclose(m_handle);
#endif
}

void *QNDynamicLibrary::symbol(const char *name) const {
#if defined(_WIN32)
  return reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(m_handle), name));
#else
  return dlsym(m_handle, name);
#endif
}
