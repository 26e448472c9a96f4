/*
 * Maps each check status to its wire name and back through one shared table, and writes a place in
 * code as the library's file name followed by a hex offset.
 */
#include "QNCheckResult.h"

#include <array>
#include <cstdio>
#include <utility>

namespace {
constexpr std::array<std::pair<QNCheckStatus, const char *>, 6> kNames{{
    {QNCheckStatus::Pass, "pass"},
    {QNCheckStatus::Warning, "warning"},
    {QNCheckStatus::Fail, "fail"},
    {QNCheckStatus::Skipped, "skipped"},
    {QNCheckStatus::Crash, "crash"},
    {QNCheckStatus::Hang, "hang"},
}};
} // namespace

const char *statusName(QNCheckStatus status) {
  for (const auto &[known, name] : kNames) {
    if (known == status) {
      return name;
    }
  }
  // Only a value outside the six named in the table gets here, and it reads as a failure.
  return "fail";
}

std::optional<QNCheckStatus> statusFromName(const std::string &name) {
  for (const auto &[known, text] : kNames) {
    if (name == text) {
      return known;
    }
  }
  return std::nullopt;
}

std::string QNCodeFrame::fileNameOf(const std::string &path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string QNCodeFrame::text() const {
  char offset_text[24];
  // For "/m/libx.so" at offset 0x1234 this gives "libx.so+0x1234"; 24 bytes hold "+0x", sixteen
  // hex digits and the terminator.
  std::snprintf(offset_text, sizeof offset_text, "+0x%llx",
                static_cast<unsigned long long>(offset));
  return fileNameOf(library) + offset_text;
}
