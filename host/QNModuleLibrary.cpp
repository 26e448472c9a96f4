/*
 * Loads a module library, resolves its two entry points by name and wraps them. The constructor
 * refuses a library that lacks either one. describe calls getModuleProperties and copies its texts
 * into strings, and requireModule turns a zero answer into an error. The loaded code is held
 * through a shared pointer, so instances can keep it past this object.
 */
#include "QNModuleLibrary.h"

#include "QNHostError.h"

#include <cstring>

namespace {

// Object and function pointers have the same width on every platform we load libraries on.
template <class Function> Function functionAt(void *address) {
  // memcpy moves the address into a function pointer without a direct cast between the two kinds
  // of pointer. The static_assert stops a build where their widths differ. The constructor's null
  // checks rely on a missing symbol arriving as null.
  static_assert(sizeof(Function) == sizeof(void *));
  Function function;
  std::memcpy(&function, &address, sizeof function);
  return function;
}

std::string textOrEmpty(const char *text) { return text != nullptr ? text : ""; }

} // namespace

QNModuleLibrary::QNModuleLibrary(const std::filesystem::path &path)
    : m_code(std::make_shared<const QNDynamicLibrary>(path)), m_exports(findExports(*m_code)) {
  // getModuleProperties is checked first, so a library missing both exports reports only that one.
  const char *missing = m_exports.getModuleProperties == nullptr ? kPropertiesExport
                        : m_exports.makeModule == nullptr        ? kMakeModuleExport
                                                                 : nullptr;
  if (missing != nullptr) {
    throw QNHostError(QNHostErrorKind::ExportMissing, "'" + path.string() + "' does not export " +
                                                          missing + ": not a module library");
  }
}

QNModuleExports QNModuleLibrary::findExports(const QNDynamicLibrary &code) {
  QNModuleExports exports;
  exports.getModuleProperties =
      functionAt<QNGetModulePropertiesFunction>(code.symbol(kPropertiesExport));
  exports.makeModule = functionAt<QNMakeModuleFunction>(code.symbol(kMakeModuleExport));
  return exports;
}

QNModuleDescription QNModuleLibrary::describe(int32_t index) const {
  QNModuleDescription description;
  description.result = m_exports.getModuleProperties(index, &description.raw);
  description.sdk_version = description.raw.sdk_version;
  // The texts are copied only on a nonzero answer, and a null text becomes an empty string. The
  // SDK version is copied whatever the answer.
  if (description.result != 0) {
    description.name = textOrEmpty(description.raw.name);
    description.id = textOrEmpty(description.raw.id);
    description.about = textOrEmpty(description.raw.about);
  }
  return description;
}

QNModuleDescription QNModuleLibrary::requireModule(int32_t index) const {
  QNModuleDescription description = describe(index);
  if (description.result == 0) {
    throw QNHostError(QNHostErrorKind::ModuleMissing, "'" + path().string() +
                                                          "' describes no module at index " +
                                                          std::to_string(index));
  }
  return description;
}
