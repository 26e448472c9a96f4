/*
 * POSIX side of QNPlatform, built on std::thread, pthread keys, /proc/self and getrusage. Listings
 * of /proc use the error_code form, so without /proc they come back empty rather than throwing.
 * Holding a thread and finding image ranges are not offered here: holdableSelf gives 0, holdIfIn
 * false and imageRange {0, 0}.
 */
#include "QNPlatform.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

void QNPlatform::runInFreshThread(void (*body)(void *), void *context) {
  std::thread worker(body, context);
  worker.join();
}

long QNPlatform::nextThreadSlot() {
  pthread_key_t key{};
  // The key is deleted at once, so the number returned is the one the next create would hand out.
  if (pthread_key_create(&key, nullptr) != 0) {
    return -1;
  }
  pthread_key_delete(key);
  return static_cast<long>(key);
}

void QNPlatform::runInFreshThreads(int count, void (*body)(void *, int), void *context) {
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(count));
  for (int index = 0; index < count; ++index) {
    workers.emplace_back(body, context, index);
  }
  for (std::thread &worker : workers) {
    worker.join();
  }
}

std::vector<unsigned long> QNPlatform::threadIds() {
  std::vector<unsigned long> ids;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries are thread ids.
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      ids.push_back(std::stoul(name));
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string QNPlatform::threadName(unsigned long id) {
  std::ifstream file("/proc/self/task/" + std::to_string(id) + "/comm");
  std::string name;
  // A thread that is gone leaves the stream failed and the name empty.
  std::getline(file, name);
  return name;
}

uintptr_t QNPlatform::holdableSelf() { return 0; }

void QNPlatform::releaseHoldable(uintptr_t /*thread*/) {}

bool QNPlatform::holdIfIn(uintptr_t /*thread*/, uintptr_t /*begin*/, uintptr_t /*end*/,
                          void (* /*whileHeld*/)(void *), void * /*context*/) {
  return false;
}

std::pair<uintptr_t, uintptr_t> QNPlatform::imageRange(const void * /*address*/) { return {0, 0}; }

void QNPlatform::sleepMilliseconds(int milliseconds) {
  // For example, 1500 ms gives {1, 500000000}.
  timespec pause{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep writes the time left back into pause, so each retry sleeps only the
  // remainder.
  while (nanosleep(&pause, &pause) != 0) {
  }
}

const char *const QNPlatform::kHeldObjects = "descriptors";

QNPlatform::HeldObjects QNPlatform::heldObjects() {
  HeldObjects held;
  std::error_code error;
  // The listing's own descriptor is in both counts a check compares.
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
    // An unreadable link gives an empty target, counted as "unknown".
    std::string kind = target.empty() ? "unknown" : "'" + target + "'";
    for (const char *prefix : {"pipe:", "socket:"}) {
      // For example, "pipe:[1234]" counts as "pipe", with the colon dropped.
      if (target.rfind(prefix, 0) == 0) {
        kind = std::string(prefix, std::strlen(prefix) - 1);
      }
    }
    if (target.rfind("anon_inode:", 0) == 0) {
      kind = target.substr(std::strlen("anon_inode:")); // "[eventfd]", "[timerfd]"
    }
    ++held.total;
    ++held.by_kind[kind];
  }
  return held;
}

std::optional<uint64_t> QNPlatform::pageFaults() {
  rusage usage{};
  // RUSAGE_THREAD counts only the calling thread, as the header says.
  if (getrusage(RUSAGE_THREAD, &usage) != 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(usage.ru_minflt) + static_cast<uint64_t>(usage.ru_majflt);
}
