// Small helpers the validator's checks share.
#pragma once

#include "QNBoundary.h"
#include "QNModuleLibrary.h"
#include "QNPlatform.h"
#include "QNValidatorCheck.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QNCheckSupport {
public:
  // A byte pattern pre-filled where a check watches for writes.
  static constexpr unsigned char kPattern = 0xA5;

  // The emulator the probe runs under, as driftel told it: "qemu-i386" (user-mode, the process
  // alone), "qemu-system-x86_64" (the whole machine); "" on the hardware itself.
  static std::string emulator();
  // Whether a whole machine is emulated: every thread switch there costs many times what it
  // costs on the hardware a host runs on.
  static bool machineEmulated();
  // The library under test, loaded afresh in the calling process.
  static std::unique_ptr<QNModuleLibrary> load(const QNCheckContext &context);
  // Heap blocks the module has taken (from inside its own calls) and not given back, as the
  // probe's watcher counts them; empty where nothing counts (a run inside driftel itself).
  static std::optional<int64_t> moduleBlocksHeld();
  // The reason given when moduleBlocksHeld() is empty.
  static const char *kNotCounted;
  // Empty when text is a NUL-terminated text of 1 to max_length characters, else what is wrong.
  static std::string textProblem(const char *text, size_t max_length);
  // A 64-bit mix of its argument (every bit of the input moves every bit of the output): seeds
  // and reproducible noise.
  static uint64_t mix(uint64_t value);
  // The seed of one part of a check, so parts do not share random sequences.
  static uint64_t seedFor(const QNCheckContext &context, const char *part);
  // "libfoo.so+0x1234 (in symbol)" for an address, as far as the platform can tell.
  static std::string whereIs(const void *address);
  // The library that holds an address (its path as loaded) and the address's offset from where
  // the library was loaded; empty for an address in no library.
  static std::optional<QNCodeFrame> codeFrameOf(const void *address);
  // The first address of the stack inside the library at path: where the module called from,
  // for a watcher that cannot tell its caller (a sanitizer's allocation hooks); nullptr when none.
  static const void *firstFrameIn(const void *const *stack, size_t depth,
                                  const std::filesystem::path &library);
  // The stack behind an address a finding names as whereIs(address): the frames inside the
  // library at path (the module), from the first that is the address's own. Empty when the walk
  // gave no frame of it.
  static std::optional<QNCallStack> stackBehind(const void *address, const void *const *stack,
                                                size_t depth, const std::filesystem::path &library);
  // Field by field: a copied record's padding bytes need not match the original's.
  static bool sameRecord(const QNPlugin &a, const QNPlugin &b, bool compare_process_routine);

  // Runs work in a thread of its own, so per-thread state in the module starts afresh, and
  // returns its result or rethrows its exception here.
  template <class Work> static auto inFreshThread(Work &&work) -> decltype(work()) {
    std::optional<decltype(work())> result;
    std::exception_ptr failure;
    auto run = [&] {
      try {
        result.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
    };
    QNPlatform::runInFreshThread([](void *context) { (*static_cast<decltype(run) *>(context))(); },
                                 &run);
    if (failure) {
      std::rethrow_exception(failure);
    }
    return std::move(*result);
  }
};
