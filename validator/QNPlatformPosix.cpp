#include "QNPlatform.h"

#include <thread>

void QNPlatform::runInFreshThread(void (*body)(void *), void *context) {
  std::thread worker(body, context);
  worker.join();
}
