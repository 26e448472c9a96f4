#include "QNAssert.h"

#include <atomic>
#include <cstdio>

namespace {

void writeToStderr(const char *expression, const char *file, int32_t line) {
  std::fprintf(stderr, "failed check: \"%s\" in %s, line %d\n", expression, file,
               static_cast<int>(line));
}

// Atomic so a test may swap the handler while another thread reports; no lock is taken.
std::atomic<QNAssertHandler> g_handler{&writeToStderr};

} // namespace

void QNReportFailedCheck(const char *expression, const char *file, int32_t line) {
  g_handler.load(std::memory_order_acquire)(expression, file, line);
}

QNAssertHandler QNSetAssertHandler(QNAssertHandler handler) {
  return g_handler.exchange(handler != nullptr ? handler : &writeToStderr,
                            std::memory_order_acq_rel);
}
