// The one exception type of the host library. Its kind lets callers (the command line, the
// checker) react to a failure without parsing the message.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

enum class QNHostErrorKind {
  LibraryNotFound,    // no file at the path
  LibraryNotLoadable, // the platform refused to load it
  ExportMissing,      // one of the two entry points is not exported
  ModuleMissing,      // the library describes no module at the index
  InstanceRefused,    // makeModule returned null
  BadRecord,          // the returned record is not a plug-in record
  InvalidArgument,    // a value the host side rejects (rate, block size, pin name, ...)
  InvalidState        // an operation out of order (process before open, use after close)
};

class QNHostError : public std::runtime_error {
public:
  QNHostError(QNHostErrorKind kind, const std::string &message);
  QNHostErrorKind kind() const { return m_kind; }

private:
  QNHostErrorKind m_kind;
};

// A 32-bit word as 0x and eight hex digits, for messages about records.
std::string QNHexWord(uint32_t value);
