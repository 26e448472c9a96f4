// The calling forms at the boundary: every function the host calls, and the host callback, leave
// their arguments for the caller to remove; the load notification removes its three itself.
#include "QNBoundary.h"
#include "QNModule_base.h"
#include "RecordingHost.h"
#include "SpyModule.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <type_traits>

extern "C" {
// C linkage gives these the exported names; QN_CDECL must agree with the boundary pointer types
// checked below.
int32_t QN_CDECL getModuleProperties(int32_t index, QNModuleProperties *props);
QNPlugin *QN_CDECL makeModule(int32_t index, int32_t type, qnaudioMasterCallback host,
                              void *host_reserved);
// The load notification is the only declaration here with QN_STDCALL, and the tests below expect
// it to remove its own 12 bytes of arguments.
int QN_STDCALL DllMain(void *instance, uint32_t reason, void *reserved);
}
// Returns the handle stored by the most recent DllMain call, whatever its reason; the tests
// compare it with the instance argument they just passed.
void *driftelInstanceHandle();

namespace {

using LoadNotification = int(QN_STDCALL *)(void *instance, uint32_t reason, void *reserved);

// Each export's type must equal the boundary pointer type exactly, calling-form attribute
// included, so a mismatched QN_CDECL or QN_STDCALL stops the build wherever the compiler keeps the
// two forms apart.
static_assert(std::is_same_v<decltype(&getModuleProperties), QNGetModulePropertiesFunction>);
static_assert(std::is_same_v<decltype(&makeModule), QNMakeModuleFunction>);
static_assert(std::is_same_v<decltype(&DllMain), LoadNotification>);

#if defined(__i386__) && defined(__ELF__)
// The compiler tells the two forms apart on this target, so the types above mean something.
static_assert(!std::is_same_v<LoadNotification,
                              int(QN_CDECL *)(void *instance, uint32_t reason, void *reserved)>);
#endif

} // namespace

#if defined(__i386__) && defined(__ELF__)
// Calls fn with count 32-bit arguments taken from args (first argument at the lowest address),
// stores its 32-bit result in *result and returns how many bytes of arguments fn removed itself.
extern "C" int32_t qnArgumentBytesRemovedByCallee(const void *fn, const uint32_t *args,
                                                  int32_t count, uint32_t *result);
// Saves the callee-saved EBX, ESI and EDI, then lowers ESP so that after count pushes it sits on a
// 16-byte boundary. With count 3, EDX is 12: ESP drops by 12, rounds down to a multiple of 16 and
// rises by 12, so the three pushes end exactly on that multiple. Arguments are pushed last to
// first, which leaves the first one lowest. EBX survives the call and keeps ESP from just before
// it, so ESP afterwards minus EBX is what the callee popped: 0 for cdecl, 12 for a three-argument
// stdcall. ESP is then restored from EBP.
asm(R"(
  .text
  .p2align 4
  .globl qnArgumentBytesRemovedByCallee
  .hidden qnArgumentBytesRemovedByCallee
  .type qnArgumentBytesRemovedByCallee, @function
qnArgumentBytesRemovedByCallee:
  pushl %ebp
  movl %esp, %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl 12(%ebp), %esi
  movl 16(%ebp), %ecx
  /* keep the stack 16-byte aligned at the call, as the callee may assume */
  leal (,%ecx,4), %edx
  subl %edx, %esp
  andl $-16, %esp
  addl %edx, %esp
1:
  testl %ecx, %ecx
  jz 2f
  decl %ecx
  pushl (%esi,%ecx,4)
  jmp 1b
2:
  movl %esp, %ebx
  call *8(%ebp)
  movl 20(%ebp), %ecx
  movl %eax, (%ecx)
  movl %esp, %eax
  subl %ebx, %eax
  leal -12(%ebp), %esp
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
  .size qnArgumentBytesRemovedByCallee, .-qnArgumentBytesRemovedByCallee
)");

namespace {

// Turns a function pointer into the untyped entry the helper calls; C++ only conditionally
// supports this conversion, but it holds on this 32-bit target.
template <class Function> const void *entryOf(Function fn) {
  return reinterpret_cast<const void *>(fn);
}

// Narrows a pointer to one 32-bit argument word; pointers are 32 bits on this target, so nothing
// is lost.
uint32_t word(const void *pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// std::data on the initializer_list gives its contiguous elements with the first argument first,
// which is the order the helper expects.
template <class Function>
int32_t removedBy(Function fn, std::initializer_list<uint32_t> args, uint32_t &result) {
  return qnArgumentBytesRemovedByCallee(entryOf(fn), std::data(args),
                                        static_cast<int32_t>(args.size()), &result);
}

// A return of 0 means the caller removed the arguments; result is the callee's EAX, so a returned
// pointer comes back as a 32-bit integer.
TEST(CallingForm, TheExportsLeaveTheirArgumentsToTheCaller) {
  RecordingHost host;
  uint32_t result = 0xDEADBEEF;
  QNModuleProperties props{};
  EXPECT_EQ(removedBy(&getModuleProperties, {0, word(&props)}, result), 0);
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(props.sdk_version, 2050);

  int reserved = 0;
  // The arguments are index, type, host callback and host_reserved, in declaration order; the
  // returned record must echo host_reserved.
  EXPECT_EQ(removedBy(&makeModule,
                      {0, 1, word(reinterpret_cast<const void *>(RecordingHost::callback())),
                       word(&reserved)},
                      result),
            0);
  auto *plugin = reinterpret_cast<QNPlugin *>(static_cast<uintptr_t>(result));
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->host_reserved, &reserved);

  // The three record callbacks, the dispatcher last with MOD_CLOSE.
  QNEvent event{0, 1, 0, 0, nullptr, nullptr};
  // process_routine takes the object pointer, a position and a count.
  EXPECT_EQ(removedBy(plugin->process_routine, {word(plugin->object), 0, 64}, result), 0);
  EXPECT_EQ(removedBy(plugin->event_callback, {word(plugin->object), word(&event)}, result), 0);
  // The float opt travels as its 32-bit pattern in one stack slot, which bit_cast supplies.
  EXPECT_EQ(
      removedBy(plugin->dispatcher_callback,
                {word(plugin), MOD_SET_SAMPLE_RATE, 0, 0, 0, std::bit_cast<uint32_t>(48000.0f)},
                result),
      0);
  // MOD_CLOSE destroys the instance and answers 1, so it must be the last call made through this
  // record.
  EXPECT_EQ(removedBy(plugin->dispatcher_callback, {word(plugin), MOD_CLOSE, 0, 0, 0, 0}, result),
            0);
  EXPECT_EQ(result, 1u);
}

TEST(CallingForm, AModulesOwnProcessRoutineLeavesItsArgumentsToTheCaller) {
  RecordingHost host;
  ModuleLog log;
  auto *module = new SpyModule(RecordingHost::callback(), nullptr, log);
  module->SetProcessFunction(QNModule_base::processFunction<&SpyModule::render>());
  QNPlugin *plugin = module->plugin();
  uint32_t result = 0;
  EXPECT_EQ(removedBy(plugin->process_routine, {word(plugin->object), 3, 5}, result), 0);
  EXPECT_EQ(log.entries.back(), "render 3 5");
  EXPECT_EQ(module->dispatch(MOD_CLOSE), 1);
}

// 12 is three 4-byte arguments, popped by the callee itself for each reason from 0 to 3.
TEST(CallingForm, TheLoadNotificationRemovesItsThreeArguments) {
  int handle = 0;
  for (uint32_t reason : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(reason);
    uint32_t result = 0;
    EXPECT_EQ(removedBy(&DllMain, {word(&handle), reason, 0}, result), 12);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(driftelInstanceHandle(), &handle);
  }
}

} // namespace
#endif

namespace {

// Through pointers of the boundary types, on every build.
TEST(CallingForm, TheExportsWorkThroughTheBoundaryTypes) {
  // These are ordinary typed calls, so this test also runs where the two calling forms cannot be
  // told apart.
  const QNGetModulePropertiesFunction describe = &getModuleProperties;
  const QNMakeModuleFunction make = &makeModule;
  QNModuleProperties props{};
  EXPECT_EQ(describe(0, &props), 1);
  EXPECT_EQ(props.sdk_version, 2050);
  RecordingHost host;
  QNPlugin *plugin = make(0, 1, RecordingHost::callback(), nullptr);
  ASSERT_NE(plugin, nullptr);
  const QNDispatcherCallback dispatch = plugin->dispatcher_callback;
  EXPECT_EQ(dispatch(plugin, MOD_CLOSE, 0, 0, nullptr, 0.0f), 1);
}

// Every reason answers 1, and the stored handle follows the latest call; the reserved argument
// changes nothing.
TEST(CallingForm, TheLoadNotificationStoresTheHandleAndSucceedsForEveryReason) {
  const LoadNotification notify = &DllMain;
  int first = 0;
  int second = 0;
  for (uint32_t reason : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(notify(&first, reason, nullptr), 1);
    EXPECT_EQ(driftelInstanceHandle(), &first);
    EXPECT_EQ(notify(&second, reason, &first), 1);
    EXPECT_EQ(driftelInstanceHandle(), &second);
  }
}

} // namespace
