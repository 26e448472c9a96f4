#include "QNPin.h"
#include "QNModule_base.h"
#include "RecordingHost.h"

#include <gtest/gtest.h>

namespace {

class BareModule : public QNModule_base {
public:
  using QNModule_base::QNModule_base;
};

TEST(QNPin, InitialiseWithVariableAsksTheHostNothing) {
  RecordingHost host;
  BareModule module(RecordingHost::callback(), nullptr);
  QNPin pin;
  float *variable = nullptr;
  pin.Initialise(&module, 3, DT_FSAMPLE, &variable);
  EXPECT_TRUE(host.calls().empty());
  EXPECT_EQ(pin.valuePointer(), &variable);
  EXPECT_EQ(pin.ownValue(), 0u);
  EXPECT_EQ(pin.pinStatus(), PIN_STATUS_STEADY);
}

} // namespace
