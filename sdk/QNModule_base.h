// Base of every module instance: fills the plug-in record, answers the dispatcher, builds the pins,
// routes timed events and keeps the per-block process routine.
#pragma once

#include "QNBoundary.h"
#include "QNPin.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

class QNModule_base;

namespace qn_detail {
template <class T> struct MemberClass;
template <class C, class R, class... A> struct MemberClass<R (C::*)(A...)> { using type = C; };
template <auto Op> using MemberClassOf = typename MemberClass<decltype(Op)>::type;
} // namespace qn_detail

class QNModule_base {
public:
  // A process routine is one member operation, carried as its own plain entry so it can stand
  // in the record's process slot (a member-function pointer is neither pointer-sized nor C).
  using ProcessFunction = QNProcessRoutine;
  // A routine posted with RunDelayed; an event's ptr carries the address of its entry.
  using RunRoutine = void (*)(QNModule_base *module);

  // More pins than this are treated as an allocation that cannot be made.
  static constexpr int32_t kMaxPinCount = 65536;

  QNModule_base(qnaudioMasterCallback host, void *host_reserved) noexcept;
  // The host holds the address of the record inside the object.
  QNModule_base(const QNModule_base &) = delete;
  QNModule_base &operator=(const QNModule_base &) = delete;
  QNModule_base(QNModule_base &&) = delete;
  QNModule_base &operator=(QNModule_base &&) = delete;

  // Instances come from malloc and a failed allocation gives null: the library then needs none of
  // the runtime's exception machinery, whose per-thread state would bring emulated TLS and locks.
  static void *operator new(std::size_t size) noexcept;
  static void *operator new(std::size_t size, const std::nothrow_t &) noexcept;
  static void operator delete(void *storage) noexcept;
  static void operator delete(void *storage, const std::nothrow_t &) noexcept;

  virtual ~QNModule_base();
  virtual void onPinStatusChange(QNPin *pin);
  virtual void handleEvent(QNEvent *e);
  virtual int32_t dispatcher(int32_t opcode, int32_t index, int32_t value, void *ptr, float opt);
  virtual void open();
  virtual void close();
  virtual void reservedHook(int32_t first, int32_t second);
  virtual void setSampleRate(float sample_rate);
  virtual void setBlockSize(int32_t block_size);
  virtual float getSampleRate();
  virtual int32_t getBlockSize();
  virtual bool getPinProperties(int32_t index, QNPinProperties *properties);
  virtual bool reservedQuery1(int32_t argument);
  virtual bool reservedQuery2(int32_t argument);
  virtual void onHostCommand();
  virtual void onEventData(uint32_t time_stamp, int32_t value_1, uint16_t value_2);
  virtual void onHostMessage(int32_t index, void *ptr);

  QNHostResult CallHost(int32_t opcode, int32_t index, int32_t value, void *ptr, float opt);
  uint32_t SampleClock();
  // Null (after a report) when there is no pin array; null for an index outside it.
  QNPin *getPin(int32_t index);
  void SetProcessFunction(ProcessFunction routine);
  ProcessFunction GetProcessFunction() const { return m_process_function; }
  void AddEvent(uint32_t p_time_stamp, int32_t type, int32_t value_1, int32_t value_2, void *ptr);

  template <auto Op> void RunDelayed(uint32_t time_stamp) {
    AddEvent(time_stamp, EV_RUN_ROUTINE, 0, 0, const_cast<RunRoutine *>(&kRunEntry<Op>));
  }

  // The plain entry of process routine Op, e.g. processFunction<&Driftel::generateBlock>().
  template <auto Op> static constexpr ProcessFunction processFunction() {
    return &processEntry<Op>;
  }

  QNPlugin *plugin() { return &m_plugin; }
  int32_t pinCount() const { return m_pin_count; }

private:
  static int32_t QN_CDECL dispatcherEntry(QNPlugin *plugin, int32_t opcode, int32_t index,
                                          int32_t value, void *ptr, float opt);
  static void QN_CDECL eventEntry(void *object, QNEvent *event);
  static void QN_CDECL idleRoutine(void *object, int32_t position, int32_t count);

  template <auto Op>
  static void QN_CDECL processEntry(void *object, int32_t position, int32_t count) {
    auto *module =
        static_cast<qn_detail::MemberClassOf<Op> *>(static_cast<QNModule_base *>(object));
    (module->*Op)(position, count);
  }
  template <auto Op> static void runEntry(QNModule_base *module) {
    (static_cast<qn_detail::MemberClassOf<Op> *>(module)->*Op)();
  }
  template <auto Op> static constexpr RunRoutine kRunEntry = &runEntry<Op>;

  bool queryPin(int32_t index, QNPinProperties *properties);
  void buildPins(int32_t count);
  void routePinStatus(const QNEvent &event);
  void runPostedRoutine(const QNEvent &event);

  qnaudioMasterCallback qnaudioMaster;
  QNPlugin m_plugin;
  float m_sample_rate = 44100.0f;
  int32_t m_block_size = 1024;
  std::unique_ptr<QNPin[]> m_pins;
  ProcessFunction m_process_function;
  int32_t m_pin_count = 0;
};
