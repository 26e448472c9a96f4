#include "QNModule_base.h"
#include "RecordingHost.h"

#include <gtest/gtest.h>

namespace {

class BareModule : public QNModule_base {
public:
  using QNModule_base::QNModule_base;
};

TEST(QNModuleBase, BuildsAndConstructsWithTheRecordFilled) {
  RecordingHost host;
  int reserved = 0;
  auto *module = new BareModule(RecordingHost::callback(), &reserved);
  QNPlugin *plugin = module->plugin();
  EXPECT_EQ(plugin->magic, 0x514E504Cu);
  EXPECT_EQ(plugin->version, 1);
  EXPECT_EQ(plugin->host_reserved, &reserved);
  EXPECT_EQ(plugin->object, static_cast<QNModule_base *>(module));
  EXPECT_NE(plugin->process_routine, nullptr);
  EXPECT_TRUE(host.calls().empty());
  EXPECT_EQ(plugin->dispatcher_callback(plugin, MOD_CLOSE, 0, 0, nullptr, 0.0f), 1);
}

} // namespace
