// The checks of the plug-in record an instance hands to the host.
#include "QNCheckCatalog.h"
#include "QNCheckSupport.h"
#include "QNHostError.h"
#include "QNModuleInstance.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using Support = QNCheckSupport;

// Returns the first way the record departs from what makeModule must hand back, tested in a fixed
// order from magic to callbacks. An empty text means every field passed. reserved is the pointer
// given as makeModule's fourth argument.
std::string recordProblem(const QNPlugin &record, void *reserved) {
  static constexpr unsigned char kMagicBytes[4] = {0x4C, 0x50, 0x4E, 0x51};
  // memcmp compares the field's bytes in memory order against the table, not the field's integer
  // value.
  if (std::memcmp(&record.magic, kMagicBytes, 4) != 0) {
    return "magic " + QNHexWord(record.magic) + ", expected 0x514E504C ('QNPL')";
  }
  if (record.version != QN_PLUGIN_VERSION) {
    return "version " + std::to_string(record.version) + ", expected 1";
  }
  // The record must echo the exact pointer the host passed.
  if (record.host_reserved != reserved) {
    return "host_reserved does not hold makeModule's fourth argument";
  }
  if (record.object == nullptr) {
    return "object is null";
  }
  if (record.reserved_1 != 0) {
    return "reserved_1 is " + QNHexWord(record.reserved_1) + ", expected 0";
  }
  // The first nonzero byte ends the check.
  for (const unsigned char byte : record.reserved_2) {
    if (byte != 0) {
      return "reserved_2 is not all zero";
    }
  }
  // A null in any one of the three callbacks fails.
  if (record.dispatcher_callback == nullptr || record.process_routine == nullptr ||
      record.event_callback == nullptr) {
    return "a callback is null";
  }
  return {};
}

QNCheckResult checkRecordFields(const QNCheckContext &context) {
  const auto library = Support::load(context);
  // The address of a static int stays valid for the whole run and differs from any other pointer,
  // so the echo can be matched by address.
  static int s_reserved_target = 0;
  void *reserved = &s_reserved_target;
  // The record comes straight from the export. The same reserved pointer is later given to the
  // instance.
  QNPlugin *record = library->exports().makeModule(0, QN_MODULE_TYPE_AUDIO,
                                                   QNModuleInstance::hostCallback(), reserved);
  if (record == nullptr) {
    return QNCheckResult::fail("makeModule(0, 1) returned no record" +
                               std::string(kRequiredByInterface));
  }
  if (auto problem = recordProblem(*record, reserved); !problem.empty()) {
    // Not closed: a record this wrong cannot be trusted with a call.
    return QNCheckResult::fail("record " + problem + kRequiredByInterface);
  }
  // The raw record is closed through its own dispatcher, with zero arguments. Any answer other
  // than 1 fails.
  const int32_t closed = record->dispatcher_callback(record, MOD_CLOSE, 0, 0, nullptr, 0.0f);
  if (closed != 1) {
    return QNCheckResult::fail("MOD_CLOSE answered " + std::to_string(closed) + ", expected 1" +
                               kRequiredByInterface);
  }
  // Only process_routine may change while the instance lives.
  QNModuleInstance instance(*library, QNChecking::Guarded, 0, QN_MODULE_TYPE_AUDIO, reserved);
  // A copy taken before open and processing. sameRecord compares it with the live record
  // afterwards.
  const QNPlugin before = *instance.record();
  instance.open();
  // At most 256 samples, fewer when the instance's block size is smaller.
  instance.process(std::min(256, instance.blockSize()));
  if (!Support::sameRecord(before, *instance.record(), false)) {
    return QNCheckResult::fail("a field other than process_routine changed after open and "
                               "processing" +
                               std::string(kRequiredByInterface));
  }
  return QNCheckResult::pass("magic 'QNPL', version 1, host_reserved kept, object set, reserved "
                             "fields zero, callbacks set, stable while open");
}

// Both instances live at once, so neither can reuse the other's record or object.
QNCheckResult checkSharedEntries(const QNCheckContext &context) {
  const auto library = Support::load(context);
  QNModuleInstance first(*library, QNChecking::Guarded);
  QNModuleInstance second(*library, QNChecking::Guarded);
  const QNPlugin &a = *first.record();
  const QNPlugin &b = *second.record();
  // Records and objects must differ per instance, while the dispatcher and event entries must be
  // equal.
  if (&a == &b || a.object == b.object) {
    return QNCheckResult::fail("two instances share a record or object" +
                               std::string(kRequiredByInterface));
  }
  if (a.dispatcher_callback != b.dispatcher_callback || a.event_callback != b.event_callback) {
    return QNCheckResult::fail("two instances have different dispatcher or event entries" +
                               std::string(kRequiredByInterface));
  }
  return QNCheckResult::pass("two instances: own records and objects, the same dispatcher and "
                             "event entries");
}

QNCheckResult checkQuietCreation(const QNCheckContext &context) {
  const auto library = Support::load(context);
  QNModuleInstance instance(*library, QNChecking::Guarded);
  // creation_calls counts host calls made during makeModule; any nonzero count fails, and the
  // message reports it.
  if (const uint64_t calls = instance.counters().creation_calls; calls != 0) {
    return QNCheckResult::fail("makeModule called the host " + std::to_string(calls) +
                               " times; construction makes no call to the host" +
                               kRequiredByInterface);
  }
  return QNCheckResult::pass("makeModule made no call to the host");
}

// record.fields needs Nothing because it makes its own records; the other two use an instance.
std::vector<QNValidatorCheck> recordTable() {
  using enum QNCheckBasis;
  using enum QNCheckNeeds;
  return {
      {"record.fields", "magic, version, host_reserved, object, reserved fields, callbacks",
       Interface, Nothing, checkRecordFields},
      {"record.shared-entries", "two instances share the dispatcher and event entries", Interface,
       Instance, checkSharedEntries},
      {"record.quiet-creation", "makeModule makes no call to the host", Interface, Instance,
       checkQuietCreation},
  };
}

// Registers the table with the catalog under the group name "record".
const QNCheckCatalog::Registrar kRecordGroup("record", 2, recordTable);

} // namespace
