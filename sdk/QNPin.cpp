/*
 * A pin records its module, index, datatype and value location, and forwards every host request
 * through callHost with its own index attached. When the module passes a variable, the pin uses
 * it; otherwise the pin points its value at its own pointer-sized word. For a sample stream, that
 * word holds a buffer address the host returns. CurrentSample reads that buffer at the distance
 * between the module's sample clock and the host's block-start clock, so Initialise must run
 * before it.
 */
#include "QNPin.h"

#include "QNAssert.h"
#include "QNModule_base.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kPinSourceName = "QNPin";
constexpr int32_t kLineSendValueClock = 73;
constexpr int32_t kLineCurrentSampleDatatype = 121;

constexpr uint32_t kOwnWord16 = 0;
constexpr uint32_t kOwnWord8 = 4;
constexpr uint32_t kOwnWord32 = 6;

// The sample clock travels as the integer value of the host call's pointer argument, not as an
// address: clock 5 becomes pointer value 5.
void *clockAsPointer(uint32_t sampleclock) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(sampleclock));
}

} // namespace

QNPin::~QNPin() = default;

void *QNPin::operator new[](std::size_t size) noexcept { return std::malloc(size); }
void *QNPin::operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return std::malloc(size);
}
void QNPin::operator delete[](void *storage) noexcept { std::free(storage); }
void QNPin::operator delete[](void *storage, const std::nothrow_t &) noexcept {
  std::free(storage);
}

// Without a module every request yields 0, so HasConnection reports false and a sample stream's
// own word is set to 0.
QNHostResult QNPin::callHost(int32_t opcode, int32_t value, void *ptr) {
  return m_module != nullptr ? m_module->CallHost(opcode, m_pin_index, value, ptr, 0.0f) : 0;
}

// With no variable, datatypes 0, 4 and 6 get a zeroed own word and DT_FSAMPLE gets the host's
// buffer address; any other code leaves m_value_ptr null.
void QNPin::Initialise(QNModule_base *module, int32_t index, int32_t datatype, void *variable) {
  m_module = module;
  m_pin_index = index;
  m_datatype = datatype;
  m_value_ptr = variable;
  m_pin_status = PIN_STATUS_STEADY;
  if (variable != nullptr) {
    m_own_value = 0;
    return;
  }
  // Narrow values sit in the word's first bytes so m_value_ptr points at the value itself.
  switch (static_cast<uint32_t>(datatype)) {
  case kOwnWord16: {
    const uint16_t zero = 0;
    std::memcpy(&m_own_value, &zero, sizeof zero);
    m_value_ptr = &m_own_value;
    break;
  }
  case kOwnWord8: {
    const uint8_t zero = 0;
    std::memcpy(&m_own_value, &zero, sizeof zero);
    m_value_ptr = &m_own_value;
    break;
  }
  // Reading through m_value_ptr here yields a pointer, which CurrentSample copies out with memcpy.
  case DT_FSAMPLE:
    m_value_ptr = &m_own_value;
    m_own_value = static_cast<uintptr_t>(callHost(HOST_PIN_BUFFER, 0, nullptr));
    break;
  case kOwnWord32: {
    const uint32_t zero = 0;
    std::memcpy(&m_own_value, &zero, sizeof zero);
    m_value_ptr = &m_own_value;
    break;
  }
  default:
    break; // no value storage for this code
  }
}

// The module sees the new status through pinStatus() while onPinStatusChange runs.
void QNPin::UpdateStatus(int32_t status) {
  m_pin_status = status;
  if (m_module != nullptr) {
    m_module->onPinStatusChange(this);
  }
  // A transient status lasts only while the module is being told; test what was received.
  if (status == PIN_STATUS_TRANSIENT) {
    m_pin_status = PIN_STATUS_STEADY;
  }
}

void QNPin::SendStatus(uint32_t sampleclock, int32_t status) {
  callHost(HOST_PIN_STATUS, status, clockAsPointer(sampleclock));
}

// A clock earlier than the module's is reported through QNReportFailedCheck, and the value is
// still passed to the host afterwards.
void QNPin::SendValue(uint32_t sampleclock, int32_t value) {
  const uint32_t now = m_module != nullptr ? m_module->SampleClock() : 0;
  if (sampleclock < now) {
    QNReportFailedCheck("sampleclock >= m_module->SampleClock()", kPinSourceName,
                        kLineSendValueClock);
  }
  callHost(HOST_PIN_OUTPUT, value, clockAsPointer(sampleclock));
}

bool QNPin::HasConnection() { return callHost(HOST_PIN_CONNECTED, 0, nullptr) != 0; }

// The unsigned subtraction keeps the distance right across the clock's wrap: start 0xFFFFFFFE and
// now 1 give position 3. With block size 64, positions 0 to 63 are read, and position 64 returns
// 0.0f.
float QNPin::CurrentSample() {
  const bool isSampleStream = m_datatype == DT_FSAMPLE;
  if (!isSampleStream) {
    QNReportFailedCheck("m_datatype == DT_FSAMPLE", kPinSourceName, kLineCurrentSampleDatatype);
  }
  const auto start = static_cast<uint32_t>(callHost(HOST_PIN_BLOCK_CLOCK, 0, nullptr));
  const uint32_t now = m_module != nullptr ? m_module->SampleClock() : 0;
  // Only a sample stream's value is a buffer address; anything else is not read through.
  if (!isSampleStream || m_value_ptr == nullptr || m_module == nullptr) {
    return 0.0f;
  }
  const float *buffer = nullptr;
  std::memcpy(&buffer, m_value_ptr, sizeof buffer);
  const uint32_t position = now - start;
  // The host's buffers hold one block; a position past it would read outside them.
  const int32_t blockSize = m_module->getBlockSize();
  if (buffer == nullptr || blockSize <= 0 || position >= static_cast<uint32_t>(blockSize)) {
    return 0.0f;
  }
  return buffer[position];
}
