#include "QNPlatform.h"

#include <malloc.h>
#include <system_error>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QN_HEAP_FROM_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QN_HEAP_FROM_SANITIZER 1
#endif
#endif
#if defined(QN_HEAP_FROM_SANITIZER)
// From the sanitizer runtime; declared here because not every compiler ships its header.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

size_t QNPlatform::heapInUse() {
#if defined(QN_HEAP_FROM_SANITIZER)
  // The sanitizer's allocator replaces malloc, and mallinfo2 then sees none of its blocks.
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

void QNPlatform::runInFreshThread(void (*body)(void *), void *context) {
  std::thread worker(body, context);
  worker.join();
}
