// The checks of the two entry points and what they describe.
#include "QNCheckCatalog.h"
#include "QNCheckSupport.h"
#include "QNModuleCall.h"
#include "QNModuleInstance.h"

#include <array>
#include <climits>
#include <cstring>
#include <vector>

namespace {

using Support = QNCheckSupport;

// Loads the library without demanding both exports.
QNModuleExports exportsOf(const QNDynamicLibrary &code) {
  // Each export not found comes back null instead of throwing.
  return QNModuleLibrary::findExports(code);
}

QNCheckResult checkExports(const QNCheckContext &context) {
  // Opens the library as a plain QNDynamicLibrary rather than through Support::load, so this check
  // still runs when an export is missing.
  const QNDynamicLibrary code(context.library);
  const QNModuleExports exports = exportsOf(code);
  std::string missing;
  if (exports.getModuleProperties == nullptr) {
    missing = QNModuleLibrary::kPropertiesExport;
  }
  if (exports.makeModule == nullptr) {
    // When both exports are missing, their names are joined with " and ".
    missing += (missing.empty() ? "" : " and ") + std::string(QNModuleLibrary::kMakeModuleExport);
  }
  if (!missing.empty()) {
    return QNCheckResult::fail("does not export " + missing + kRequiredByInterface);
  }
  return QNCheckResult::pass("exports getModuleProperties and makeModule");
}

// getModuleProperties on a record with room beyond its 24 bytes, pre-filled with a pattern.
struct PropertiesCall {
  int32_t result = 0;
  // 64 bytes against a 24-byte record: the bytes past the record are a guard that must keep the
  // pattern.
  alignas(QNModuleProperties) std::array<unsigned char, 64> bytes{};
};

PropertiesCall describe(const QNModuleLibrary &library, int32_t index) {
  PropertiesCall call;
  // The pattern goes in before the call, so every byte the library writes shows.
  call.bytes.fill(Support::kPattern);
  call.result = library.exports().getModuleProperties(
      index, reinterpret_cast<QNModuleProperties *>(call.bytes.data()));
  return call;
}

// Scans the half-open range [from, to) and names the first byte that differs from kPattern; empty
// when none does.
std::string changedBytes(const PropertiesCall &call, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (call.bytes[i] != Support::kPattern) {
      return "byte " + std::to_string(i) + " changed";
    }
  }
  return {};
}

QNCheckResult checkProperties(const QNCheckContext &context) {
  const auto library = Support::load(context);
  std::vector<std::string> problems;
  // Only index 0 may answer 1; the other five indexes must answer 0.
  for (const int32_t index : {0, 1, -1, 2, INT_MAX, INT_MIN}) {
    const PropertiesCall call = describe(*library, index);
    const std::string which = "index " + std::to_string(index) + ": ";
    int32_t version = 0;
    // Read from the raw bytes whatever the result was: every call, refused ones included, must
    // leave sdk_version set.
    std::memcpy(&version, call.bytes.data() + offsetof(QNModuleProperties, sdk_version), 4);
    const int32_t expected = index == 0 ? 1 : 0;
    if (call.result != expected) {
      problems.push_back(which + "returned " + std::to_string(call.result) + ", expected " +
                         std::to_string(expected));
    }
    if (version != QN_SDK_VERSION) {
      problems.push_back(which + "sdk_version " + std::to_string(version) + ", expected 2050");
    }
    // For index 0, the bytes from host_bytes up to sdk_version must stay untouched; for any other
    // index, every byte before sdk_version must stay untouched.
    const size_t untouched_from = index == 0 ? offsetof(QNModuleProperties, host_bytes) : 0;
    if (auto changed =
            changedBytes(call, untouched_from, offsetof(QNModuleProperties, sdk_version));
        !changed.empty()) {
      problems.push_back(which + changed + " (not the library's to write)");
    }
    if (auto changed = changedBytes(call, sizeof(QNModuleProperties), call.bytes.size());
        !changed.empty()) {
      problems.push_back(which + changed + ", beyond the record's 24 bytes");
    }
  }
  if (!problems.empty()) {
    // Every problem from all six indexes is collected; the first one becomes the headline, and the
    // full list goes into details.
    QNCheckResult result = QNCheckResult::fail(problems.front() + kRequiredByInterface);
    result.details = problems;
    return result;
  }
  return QNCheckResult::pass("index 0 answers 1, others 0; sdk_version 2050 on every call; "
                             "no other byte touched");
}

QNCheckResult checkTexts(const QNCheckContext &context) {
  const auto library = Support::load(context);
  const PropertiesCall first = describe(*library, 0);
  if (first.result != 1) {
    // Skipped rather than failed: checkProperties already reports a wrong answer for index 0.
    return QNCheckResult::skipped("getModuleProperties(0) describes no module");
  }
  QNModuleProperties record{};
  // Copied out of the byte buffer to get the record's typed text pointers.
  std::memcpy(&record, first.bytes.data(), sizeof record);
  const std::array<std::pair<const char *, const char *>, 3> texts{
      {{"name", record.name}, {"id", record.id}, {"about", record.about}}};
  // The limits follow the same order as texts: name, id, about.
  const std::array<size_t, 3> limits{63, 63, 8191};
  std::vector<std::string> problems;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (auto problem = Support::textProblem(texts[i].second, limits[i]); !problem.empty()) {
      problems.push_back(std::string(texts[i].first) + " " + problem);
    }
  }
  if (!problems.empty()) {
    QNCheckResult result = QNCheckResult::fail(
        problems.front() + " (texts must be NUL-terminated; sane lengths: name and id up to 63, "
                           "about up to 8191)");
    result.details = problems;
    return result;
  }
  const PropertiesCall second = describe(*library, 0);
  // The raw bytes, pointers included, are compared, so equal texts at different addresses still
  // give this warning.
  if (first.bytes != second.bytes) {
    return QNCheckResult::warning("a second call gives other text addresses; texts should be "
                                  "constant while the library is loaded");
  }
  return QNCheckResult::pass("name '" + std::string(record.name) + "', id '" + record.id +
                             "', about of " + std::to_string(std::strlen(record.about)) +
                             " characters, all NUL-terminated and constant");
}

QNCheckResult checkMakeModuleRefusal(const QNCheckContext &context) {
  const auto library = Support::load(context);
  const auto makeModule = library->exports().makeModule;
  // Eight index and type pairs, none of them 0 and 1, the only pair that creates an instance.
  const std::array<std::pair<int32_t, int32_t>, 8> refused{
      {{1, 1}, {-1, 1}, {INT_MAX, 1}, {0, 0}, {0, 2}, {0, -1}, {1, 0}, {INT_MIN, 2}}};
  const auto refuseAll = [&]() -> std::string {
    for (const auto &[index, type] : refused) {
      if (QNPlugin *record = makeModule(index, type, QNModuleInstance::hostCallback(), nullptr)) {
        (void)record; // not closed: a record that should not exist is not ours to drive
        return "makeModule(" + std::to_string(index) + ", " + std::to_string(type) +
               ") returned a record";
      }
    }
    return {};
  };
  if (auto problem = refuseAll(); !problem.empty()) {
    return QNCheckResult::fail(problem + "; only index 0, type 1 creates an instance" +
                               kRequiredByInterface);
  }
  // 200 rounds of 8 refusals make 1600 calls, enough that even a small leak per call shows in the
  // heap count.
  constexpr int kRounds = 200;
  const auto before = Support::moduleBlocksHeld();
  {
    // The rounds run inside a QNModuleCall of kind Create, whose scope ends before the second
    // count is taken.
    const QNModuleCall marked(QNCallKind::Create);
    for (int round = 0; round < kRounds; ++round) {
      refuseAll();
    }
  }
  // When moduleBlocksHeld cannot count, the refusals alone decide, and the pass message says so.
  if (!before) {
    return QNCheckResult::pass(std::string("other indexes and types return null; ") +
                               Support::kNotCounted);
  }
  // Blocks held after the rounds minus blocks held before. For example, one block kept per refused
  // call would give 1600.
  if (const int64_t kept = *Support::moduleBlocksHeld() - *before; kept > 0) {
    return QNCheckResult::fail(
        std::to_string(kRounds * refused.size()) + " refused calls kept " + std::to_string(kept) +
        " heap blocks: a refusal must leave no instance" + kRequiredByInterface);
  }
  return QNCheckResult::pass("other indexes and types return null and leave no heap block behind");
}

std::vector<QNValidatorCheck> libraryTable() {
  using enum QNCheckBasis;
  using enum QNCheckNeeds;
  return {
      {"library.exports", "both entry points are exported", Interface, Nothing, checkExports},
      {"library.properties",
       "getModuleProperties for 0, 1, -1 and more: results, sdk_version, untouched bytes",
       Interface, Nothing, checkProperties},
      {"library.texts", "name, id and about are NUL-terminated, of sane length and constant",
       Interface, Nothing, checkTexts},
      {"library.make-module-refusal",
       "makeModule refuses other indexes and types and leaves no instance", Interface, Nothing,
       checkMakeModuleRefusal},
  };
}

// Registers the group at static initialisation, with the name "library", the number 1 and its
// table function.
const QNCheckCatalog::Registrar kLibraryGroup("library", 1, libraryTable);

} // namespace
