// A module library: the loaded code, its two exports and the descriptions it gives.
#pragma once

#include "QNBoundary.h"
#include "QNDynamicLibrary.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

// The two entry points; a member is null when the library does not export it.
struct QNModuleExports {
  QNGetModulePropertiesFunction getModuleProperties = nullptr;
  QNMakeModuleFunction makeModule = nullptr;
};

// What getModuleProperties answered for one index.
struct QNModuleDescription {
  int32_t result = 0;      // the export's result: 1 when a module stands at the index
  int32_t sdk_version = 0; // as written by the library
  std::string name;        // empty when the library wrote a null text
  std::string id;
  std::string about;
  QNModuleProperties raw{}; // the record as the library left it (texts belong to the library)
};

class QNModuleLibrary {
public:
  static constexpr const char *kPropertiesExport = "getModuleProperties";
  static constexpr const char *kMakeModuleExport = "makeModule";

  // Loads the library and finds both exports; throws QNHostError (LibraryNotFound,
  // LibraryNotLoadable, ExportMissing).
  explicit QNModuleLibrary(const std::filesystem::path &path);

  // Looks up both exports without judging; for callers that probe broken libraries.
  static QNModuleExports findExports(const QNDynamicLibrary &code);

  // Calls getModuleProperties(index) on a zeroed record. Never throws for a result of 0.
  QNModuleDescription describe(int32_t index = 0) const;
  // As describe, but a result of 0 is a QNHostError (ModuleMissing).
  QNModuleDescription requireModule(int32_t index = 0) const;

  const QNModuleExports &exports() const { return m_exports; }
  const std::filesystem::path &path() const { return m_code->path(); }
  // Shared by every instance made from this library, so the code outlives them all.
  const std::shared_ptr<const QNDynamicLibrary> &code() const { return m_code; }

private:
  std::shared_ptr<const QNDynamicLibrary> m_code;
  QNModuleExports m_exports;
};
