// One pin of a module instance: where its value lives, its status, and its requests to the host.
#pragma once

#include "QNBoundary.h"

#include <cstddef>
#include <cstdint>
#include <new>

class QNModule_base;

class QNPin {
public:
  // Every member starts zeroed, so a pin that open() leaves uninitialised holds nothing stale.
  QNPin() noexcept = default;
  QNPin(const QNPin &) = delete;
  QNPin &operator=(const QNPin &) = delete;
  virtual ~QNPin();

  // Pin arrays come from malloc, for the same reason as the module instances (QNModule_base.h).
  static void *operator new[](std::size_t size) noexcept;
  static void *operator new[](std::size_t size, const std::nothrow_t &) noexcept;
  static void operator delete[](void *storage) noexcept;
  static void operator delete[](void *storage, const std::nothrow_t &) noexcept;

  void Initialise(QNModule_base *module, int32_t index, int32_t datatype, void *variable);
  void UpdateStatus(int32_t status);
  void SendStatus(uint32_t sampleclock, int32_t status);
  void SendValue(uint32_t sampleclock, int32_t value);
  bool HasConnection();
  float CurrentSample();

  void *valuePointer() const { return m_value_ptr; }
  QNModule_base *module() const { return m_module; }
  int32_t pinIndex() const { return m_pin_index; }
  int32_t pinStatus() const { return m_pin_status; }
  int32_t datatype() const { return m_datatype; }
  // The pin's own storage word, used only when the module declared no variable.
  uintptr_t ownValue() const { return m_own_value; }

private:
  QNHostResult callHost(int32_t opcode, int32_t value, void *ptr);

  void *m_value_ptr = nullptr;
  QNModule_base *m_module = nullptr;
  int32_t m_pin_index = 0;
  int32_t m_pin_status = PIN_STATUS_STEADY;
  int32_t m_datatype = 0;
  // Pointer-sized so a buffer address fits on every build; narrower values use its first bytes.
  uintptr_t m_own_value = 0;
};
