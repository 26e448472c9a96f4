#include "QNStackWalk.h"

#if defined(_WIN32)

// A module DLL is built without frame pointers and registers its unwind tables with its own copy
// of the compiler's runtime, so neither a frame-pointer walk nor the probe's unwinder can follow
// its frames. What can: the stack itself. Every word on it that points just past a call
// instruction in a loaded image's code is taken for a return address, innermost first. A stale
// one from a frame that has returned can slip in; a report names the first frame of the author's
// own code, which the live frames come before.
#include <windows.h>

#include <cstdint>

namespace {

bool isCode(DWORD protection) {
  return (protection & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                        PAGE_EXECUTE_WRITECOPY)) != 0;
}

// Whether the bytes before value end with one of the call instructions (call rel32, or call
// through a register or memory operand: opcode FF with /2 in its ModRM byte).
bool followsCall(const unsigned char *code) {
  if (code[-5] == 0xE8) {
    return true;
  }
  const auto indirect = [&](int length) {
    const unsigned char modrm = code[-length + 1];
    if (code[-length] != 0xFF || (modrm & 0x38) != 0x10) {
      return false;
    }
    const int mod = modrm >> 6;
    const int rm = modrm & 7;
    switch (length) {
    case 2:
      return mod == 3 || (mod == 0 && rm != 4 && rm != 5);
    case 3:
      return (mod == 1 && rm != 4) || (mod == 0 && rm == 4);
    case 4:
      return mod == 1 && rm == 4;
    case 6:
      return (mod == 0 && rm == 5) || (mod == 2 && rm != 4);
    case 7:
      return mod == 2 && rm == 4;
    default:
      return false;
    }
  };
  return indirect(2) || indirect(3) || indirect(4) || indirect(6) || indirect(7);
}

bool looksLikeReturnAddress(uintptr_t value) {
  constexpr uintptr_t kLongestCall = 7;
  if (value < 0x10000 + kLongestCall) {
    return false;
  }
  MEMORY_BASIC_INFORMATION info{};
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a word of the stack, asked about as an address.
  if (VirtualQuery(reinterpret_cast<const void *>(value - kLongestCall), &info, sizeof info) == 0 ||
      info.State != MEM_COMMIT || info.Type != MEM_IMAGE || !isCode(info.Protect)) {
    return false;
  }
  const auto begin = reinterpret_cast<uintptr_t>(info.BaseAddress);
  if (value - kLongestCall < begin || value > begin + info.RegionSize) {
    return false;
  }
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  return followsCall(reinterpret_cast<const unsigned char *>(value));
}

} // namespace

size_t QNWalkStack(const void **addresses, size_t max) noexcept {
  constexpr size_t kMostWords = 4096; // 16 KiB of stack: the frames between the module and here
  auto at = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // The committed part of a thread's stack runs from its guard page up to its base in one
  // region: where the region holding this frame ends, the stack does.
  MEMORY_BASIC_INFORMATION stack{};
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  if (VirtualQuery(reinterpret_cast<const void *>(at), &stack, sizeof stack) == 0) {
    return 0;
  }
  const uintptr_t top = reinterpret_cast<uintptr_t>(stack.BaseAddress) + stack.RegionSize;
  size_t count = 0;
  for (size_t words = 0; words < kMostWords && at + sizeof(uintptr_t) <= top && count < max;
       ++words, at += sizeof(uintptr_t)) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the thread's own stack, below its base.
    const uintptr_t value = *reinterpret_cast<const uintptr_t *>(at);
    if (looksLikeReturnAddress(value)) {
      // NOLINTNEXTLINE(performance-no-int-to-ptr)
      addresses[count++] = reinterpret_cast<const void *>(value);
    }
  }
  return count;
}

#else

#include <unwind.h>

namespace {

struct Walk {
  const void **addresses;
  size_t max;
  size_t count;
};

_Unwind_Reason_Code noteFrame(struct _Unwind_Context *context, void *raw) {
  auto &walk = *static_cast<Walk *>(raw);
  if (walk.count == walk.max) {
    return _URC_END_OF_STACK;
  }
  const _Unwind_Ptr address = _Unwind_GetIP(context);
  if (address == 0) {
    return _URC_END_OF_STACK;
  }
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the unwinder gives addresses as integers.
  walk.addresses[walk.count++] = reinterpret_cast<const void *>(address);
  return _URC_NO_REASON;
}

} // namespace

// The unwinder follows each frame by its library's unwind tables, which every library built for
// these targets carries; across the signal frame of a trapped system call too.
size_t QNWalkStack(const void **addresses, size_t max) noexcept {
  Walk walk{addresses, max, 0};
  _Unwind_Backtrace(noteFrame, &walk);
  return walk.count;
}

#endif
