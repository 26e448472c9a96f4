#include "QNPlatform.h"

#include <pthread.h>

#include <thread>

void QNPlatform::runInFreshThread(void (*body)(void *), void *context) {
  std::thread worker(body, context);
  worker.join();
}

long QNPlatform::nextThreadSlot() {
  pthread_key_t key{};
  if (pthread_key_create(&key, nullptr) != 0) {
    return -1;
  }
  pthread_key_delete(key);
  return static_cast<long>(key);
}
