#include "QNProcessState.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <locale>
#include <windows.h>

namespace {

std::string quoted(const std::string &text) { return "'" + text + "'"; }

std::string hexWord(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", value);
  return text;
}

} // namespace

const char *QNProcessState::kWatched =
    "the current directory, the environment, the locale, the error mode and the "
    "unhandled-exception filter";

QNProcessState QNProcessState::current() {
  QNProcessState state;
  auto &items = state.m_items;
  char directory[MAX_PATH * 2] = "";
  const DWORD length = GetCurrentDirectoryA(sizeof directory, directory);
  items["the current directory"] =
      length > 0 && length < sizeof directory ? quoted(directory) : "unreadable";
  // The error mode decides whether the system shows dialogs a host nobody watches would wait on.
  // SetErrorMode answers the mode before; it is put back at once.
  const UINT mode = SetErrorMode(0);
  SetErrorMode(mode);
  items["the error mode"] = hexWord(mode);
  // The filter too can only be read by setting it.
  const LPTOP_LEVEL_EXCEPTION_FILTER filter = SetUnhandledExceptionFilter(nullptr);
  SetUnhandledExceptionFilter(filter);
  items["the unhandled-exception filter"] =
      hexWord(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(filter)));
  const char *locale = std::setlocale(LC_ALL, nullptr);
  items["the C locale (LC_ALL)"] = locale != nullptr ? quoted(locale) : "unknown";
  items["the C++ global locale"] = quoted(std::locale().name());
  if (char *block = GetEnvironmentStringsA(); block != nullptr) {
    for (const char *entry = block; *entry != '\0'; entry += std::strlen(entry) + 1) {
      // Entries such as "=C:=C:\dir" keep the current directory of each drive: the name starts
      // after the first character.
      const char *equals = std::strchr(entry + 1, '=');
      const std::string name =
          equals != nullptr ? std::string(entry, static_cast<size_t>(equals - entry)) : entry;
      items["environment variable " + name] = quoted(equals != nullptr ? equals + 1 : "");
    }
    FreeEnvironmentStringsA(block);
  }
  return state;
}
