/*
 * Turns an exception nothing else handled into one "crash" line on driftel's pipe, then lets the
 * process end with the exception code. install turns off the error dialogs, keeps stack in reserve
 * for the report and registers reportCrash as the unhandled-exception filter. reportCrash names
 * the code through exceptionName and locates the faulting instruction through describeAddress. It
 * writes the line with a single WriteFile on the handle install stored.
 */
#include "QNProbeCrashReport.h"

#include <cstdio>
#include <cstring>
#include <io.h>
#include <windows.h>

namespace {

// Stays INVALID_HANDLE_VALUE until install, and then reportCrash writes nothing.
HANDLE g_channel = INVALID_HANDLE_VALUE;

// Answers nullptr for any code not listed, and the caller then prints the code in hex.
const char *exceptionName(DWORD code) {
  switch (code) {
  case EXCEPTION_ACCESS_VIOLATION:
    return "EXCEPTION_ACCESS_VIOLATION";
  case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
  case EXCEPTION_BREAKPOINT:
    return "EXCEPTION_BREAKPOINT";
  case EXCEPTION_DATATYPE_MISALIGNMENT:
    return "EXCEPTION_DATATYPE_MISALIGNMENT";
  case EXCEPTION_FLT_DENORMAL_OPERAND:
    return "EXCEPTION_FLT_DENORMAL_OPERAND";
  case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
  case EXCEPTION_FLT_INEXACT_RESULT:
    return "EXCEPTION_FLT_INEXACT_RESULT";
  case EXCEPTION_FLT_INVALID_OPERATION:
    return "EXCEPTION_FLT_INVALID_OPERATION";
  case EXCEPTION_FLT_OVERFLOW:
    return "EXCEPTION_FLT_OVERFLOW";
  case EXCEPTION_FLT_STACK_CHECK:
    return "EXCEPTION_FLT_STACK_CHECK";
  case EXCEPTION_FLT_UNDERFLOW:
    return "EXCEPTION_FLT_UNDERFLOW";
  case EXCEPTION_GUARD_PAGE:
    return "EXCEPTION_GUARD_PAGE";
  case EXCEPTION_ILLEGAL_INSTRUCTION:
    return "EXCEPTION_ILLEGAL_INSTRUCTION";
  case EXCEPTION_IN_PAGE_ERROR:
    return "EXCEPTION_IN_PAGE_ERROR";
  case EXCEPTION_INT_DIVIDE_BY_ZERO:
    return "EXCEPTION_INT_DIVIDE_BY_ZERO";
  case EXCEPTION_INT_OVERFLOW:
    return "EXCEPTION_INT_OVERFLOW";
  case EXCEPTION_INVALID_DISPOSITION:
    return "EXCEPTION_INVALID_DISPOSITION";
  case EXCEPTION_NONCONTINUABLE_EXCEPTION:
    return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
  case EXCEPTION_PRIV_INSTRUCTION:
    return "EXCEPTION_PRIV_INSTRUCTION";
  case EXCEPTION_STACK_OVERFLOW:
    return "EXCEPTION_STACK_OVERFLOW";
  case 0xC0000409: // raised by the runtime's fast-fail and stack-buffer checks
    return "STATUS_STACK_BUFFER_OVERRUN";
  case 0xE06D7363: // a C++ exception nothing caught
    return "unhandled C++ exception";
  default:
    return nullptr;
  }
}

// "faulty.dll+0x1A2B", or the bare address outside every module.
void describeAddress(const void *address, char *text, size_t size) {
  HMODULE module = nullptr;
  char path[MAX_PATH] = "";
  // FROM_ADDRESS finds the module that holds the address, and UNCHANGED_REFCOUNT leaves nothing to
  // release. The module handle is its load base, so an address of 0x10001A2B in a module at
  // 0x10000000 gives "+0x1A2B".
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCSTR>(address), &module) != FALSE &&
      GetModuleFileNameA(module, path, sizeof path) != 0) {
    const char *name = path;
    // Keeps the text after the last separator of either kind, the bare file name.
    for (const char *c = path; *c != '\0'; ++c) {
      if (*c == '\\' || *c == '/') {
        name = c + 1;
      }
    }
    std::snprintf(text, size, "%s+0x%lX", name,
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address) -
                                             reinterpret_cast<uintptr_t>(module)));
    return;
  }
  // Used when no module holds the address, as with a call through a null pointer.
  std::snprintf(text, size, "0x%08lX",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
}

// Runs on the crashing thread, after the module's own handlers declined. It writes straight to
// the channel's handle: the runtime's stream locks may be held by the thread that crashed.
LONG WINAPI reportCrash(EXCEPTION_POINTERS *pointers) {
  const EXCEPTION_RECORD &record = *pointers->ExceptionRecord;
  // 48 bytes hold the longest listed name (34 characters) as well as "exception 0x" with eight hex
  // digits.
  char name[48];
  if (const char *known = exceptionName(record.ExceptionCode); known != nullptr) {
    std::snprintf(name, sizeof name, "%s", known);
  } else {
    std::snprintf(name, sizeof name, "exception 0x%08lX",
                  static_cast<unsigned long>(record.ExceptionCode));
  }
  char where[MAX_PATH + 32];
  describeAddress(record.ExceptionAddress, where, sizeof where);
  char line[2 * MAX_PATH + 128];
  if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters >= 2) {
    // Element 0 is the access kind: 0 is a read, 1 a write, and any other value is reported as
    // executing. Element 1 is the address that was touched.
    const ULONG_PTR kind = record.ExceptionInformation[0];
    const char *verb = kind == 0 ? "reading" : kind == 1 ? "writing" : "executing";
    std::snprintf(line, sizeof line, "crash\t%s\t%s 0x%08lX at %s\n", name, verb,
                  static_cast<unsigned long>(record.ExceptionInformation[1]), where);
  } else {
    std::snprintf(line, sizeof line, "crash\t%s\tat %s\n", name, where);
  }
  if (g_channel != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(g_channel, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
  }
  // Ends the process with the exception code as its exit status, without a debugger or dialog.
  return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

void QNProbeCrashReport::install(std::FILE *out) {
  // Turns off the critical-error, fault and open-file message boxes, which would wait for a click
  // that never comes.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // Room on the stack for the report after a stack overflow has used up the rest.
  ULONG guarantee = 64 * 1024;
  // Covers only the thread that calls install.
  SetThreadStackGuarantee(&guarantee);
  g_channel = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
  // reportCrash runs only once no handler of the crashing code has taken the exception.
  SetUnhandledExceptionFilter(reportCrash);
}
