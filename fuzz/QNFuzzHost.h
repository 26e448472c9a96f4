// A host that answers every request of the library with whatever the fuzz input says: negative,
// zero and huge pin counts, null or valid buffer addresses, any sample clock. It checks what the
// library promises about its own calls (the record it passes is a live one, no call while an
// instance is constructed, posted events carry a null next).
#pragma once

#include "QNBoundary.h"
#include "QNFuzzInput.h"

#include <cstdint>
#include <set>
#include <vector>

class QNFuzzHost {
public:
  explicit QNFuzzHost(QNFuzzInput &input);
  ~QNFuzzHost();
  QNFuzzHost(const QNFuzzHost &) = delete;
  QNFuzzHost &operator=(const QNFuzzHost &) = delete;

  // The entry handed to makeModule; routes to the host alive at the time.
  static qnaudioMasterCallback callback();

  // makeModule must not call the host; its record becomes live when it returns.
  void beginConstruction() { m_constructing = true; }
  void endConstruction(QNPlugin *record);
  void forgetRecord(QNPlugin *record) { m_records.erase(record); }

  // A buffer that HOST_PIN_BUFFER may answer with.
  void offerBuffer(float *buffer) { m_buffers.push_back(buffer); }

  uint32_t clock() const { return m_clock; }
  void advanceClock(int32_t count) { m_clock += static_cast<uint32_t>(count); }

  // The routines the library posted for itself with EV_RUN_ROUTINE, carried back unchanged.
  const std::vector<void *> &postedRoutines() const { return m_posted_routines; }
  int64_t callCount() const { return m_calls; }

private:
  static QNHostResult QN_CDECL entry(QNPlugin *plugin, int32_t opcode, int32_t index, int32_t value,
                                     void *ptr, float opt);
  QNHostResult answer(QNPlugin *plugin, int32_t opcode, void *ptr);
  QNHostResult pinCount();
  QNHostResult sampleClock();
  QNHostResult pinBuffer();
  void takeEvent(const QNEvent *event);

  QNFuzzInput &m_input;
  std::set<const QNPlugin *> m_records;
  std::vector<float *> m_buffers;
  std::vector<void *> m_posted_routines;
  uint32_t m_clock = 0;
  int64_t m_calls = 0;
  bool m_constructing = false;
};
