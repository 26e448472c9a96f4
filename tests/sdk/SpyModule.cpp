/*
 * Every overridden operation appends a text entry to a ModuleLog held by reference, so the log
 * survives the module's deletion. open, setSampleRate and setBlockSize then forward to
 * QNModule_base, so the frame's own handling still runs; close only logs. getPinProperties answers
 * from a table given at construction. dispatch and deliver enter through the plugin record's
 * callbacks the way a host does.
 */
#include "SpyModule.h"

#include <algorithm>
#include <cstring>
#include <utility>

// The record starts value-initialised, so fields not set here stay zero; every declared pin is an
// input named Pin.
QNPinProperties declarePin(int32_t datatype, void *variable, uint32_t flags) {
  QNPinProperties properties{};
  properties.variable_ptr = variable;
  properties.direction = DIR_INPUT;
  properties.datatype = datatype;
  properties.name = "Pin";
  properties.flags = flags;
  return properties;
}

SpyModule::SpyModule(qnaudioMasterCallback host, void *host_reserved, ModuleLog &log,
                     std::vector<QNPinProperties> pins)
    : QNModule_base(host, host_reserved), m_log(log), m_declared(std::move(pins)) {}

// Counts and logs the destruction, so a test can see when the frame deletes the module.
SpyModule::~SpyModule() {
  ++m_log.destructions;
  m_log.entries.push_back("~SpyModule");
}

// The status is read during the notification, so the log shows what the pin held while the module
// was told.
void SpyModule::onPinStatusChange(QNPin *pin) {
  m_log.entries.push_back("onPinStatusChange");
  m_log.statusSeen.emplace_back(pin->pinIndex(), pin->pinStatus());
  m_log.statusPins.push_back(pin);
}

void SpyModule::open() {
  m_log.entries.push_back("open");
  QNModule_base::open();
}

// Logs only; QNModule_base::close is not called.
void SpyModule::close() { m_log.entries.push_back("close"); }

void SpyModule::setSampleRate(float sample_rate) {
  m_log.entries.push_back("setSampleRate");
  QNModule_base::setSampleRate(sample_rate);
}

void SpyModule::setBlockSize(int32_t block_size) {
  m_log.entries.push_back("setBlockSize " + std::to_string(block_size));
  QNModule_base::setBlockSize(block_size);
}

bool SpyModule::getPinProperties(int32_t index, QNPinProperties *properties) {
  // The incoming record is copied before anything is written, so the all-zero flag describes what
  // the caller handed in, padding bytes included.
  unsigned char bytes[sizeof *properties];
  std::memcpy(bytes, properties, sizeof bytes);
  m_log.pinQueries.push_back(index);
  m_log.pinQueryRecordWasClear.push_back(
      std::all_of(std::begin(bytes), std::end(bytes), [](unsigned char b) { return b == 0; }));
  // Checking index >= 0 first keeps the cast to size_t from turning -1 into a huge index.
  if (index >= 0 && static_cast<size_t>(index) < m_declared.size()) {
    // Writes only the fields a module uses, as a real one does.
    const QNPinProperties &declared = m_declared[static_cast<size_t>(index)];
    properties->variable_ptr = declared.variable_ptr;
    properties->direction = declared.direction;
    properties->datatype = declared.datatype;
    properties->name = declared.name;
    properties->flags = declared.flags;
    return true;
  }
  // An undeclared index still returns false, even after the configured record is written.
  if (m_undeclared) {
    *properties = *m_undeclared;
  }
  return false;
}

void SpyModule::onHostCommand() { m_log.entries.push_back("onHostCommand"); }

void SpyModule::onEventData(uint32_t time_stamp, int32_t value_1, uint16_t value_2) {
  m_log.entries.push_back("onEventData " + std::to_string(time_stamp) + " " +
                          std::to_string(value_1) + " " + std::to_string(value_2));
}

void SpyModule::onHostMessage(int32_t index, void *ptr) {
  m_log.entries.push_back("onHostMessage " + std::to_string(index));
  m_log.lastMessagePtr = ptr;
}

void SpyModule::render(int32_t position, int32_t count) {
  m_log.entries.push_back("render " + std::to_string(position) + " " + std::to_string(count));
}

void SpyModule::tick() { m_log.entries.push_back("tick"); }
void SpyModule::tock() { m_log.entries.push_back("tock"); }

int32_t SpyModule::dispatch(int32_t opcode, int32_t index, int32_t value, void *ptr, float opt) {
  QNPlugin *record = plugin();
  // The record passes itself as the first argument, as the host's calls do.
  return record->dispatcher_callback(record, opcode, index, value, ptr, opt);
}

// The event is a local copy whose address is valid only during the callback.
void SpyModule::deliver(QNEvent event) { plugin()->event_callback(plugin()->object, &event); }
