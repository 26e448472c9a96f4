/*
 * Checks how library loading and instance creation fail, each as a QNHostError with a specific
 * kind and a message containing a given phrase. It also checks how the Driftel library describes
 * itself and reads its five-pin table. Loading is judged when QNModuleLibrary is built, and a bad
 * record only when a QNModuleInstance is made from a loaded library.
 */
#include "QNModuleLibrary.h"
#include "QNHostError.h"
#include "QNModuleInstance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// The fixture name is put into the file name: "no_exports" gives BROKEN_LIBRARY_DIR plus
// "/libqn_broken_no_exports.so".
std::string broken(const char *fault) {
  return std::string(BROKEN_LIBRARY_DIR) + "/libqn_broken_" + fault + ".so";
}

// message_part only has to appear somewhere in what(), so the text around it may change without
// breaking the cases.
struct BadLibraryCase {
  std::string label;
  std::string path;
  QNHostErrorKind kind;
  std::string message_part;
};

TEST(QNModuleLibrary, EveryKindOfBrokenLibraryIsAClearError) {
  // This test's own source file exists but is not a shared library, and its parent is a directory,
  // so those two cases need no fixture libraries.
  const std::filesystem::path here = std::filesystem::path(__FILE__);
  const BadLibraryCase cases[] = {
      {"missing file", "/nonexistent/libnothing.so", QNHostErrorKind::LibraryNotFound,
       "no library at '/nonexistent/libnothing.so'"},
      {"not a library", here.string(), QNHostErrorKind::LibraryNotLoadable, "cannot load"},
      {"a directory", here.parent_path().string(), QNHostErrorKind::LibraryNotLoadable,
       "it is a directory"},
      {"no exports", broken("no_exports"), QNHostErrorKind::ExportMissing,
       "does not export getModuleProperties: not a module library"},
  };
  for (const BadLibraryCase &bad : cases) {
    SCOPED_TRACE(bad.label);
    // Construction must throw; reaching ADD_FAILURE means the load succeeded. An exception other
    // than QNHostError escapes the catch and fails the test.
    try {
      QNModuleLibrary library(bad.path);
      ADD_FAILURE() << "loaded";
    } catch (const QNHostError &error) {
      EXPECT_EQ(error.kind(), bad.kind);
      EXPECT_NE(std::string(error.what()).find(bad.message_part), std::string::npos)
          << error.what();
    }
  }
}

TEST(QNModuleLibrary, BadRecordsAreRefusedWithoutTouchingThem) {
  const BadLibraryCase cases[] = {
      {"null record", broken("null_record"), QNHostErrorKind::InstanceRefused,
       "makeModule(0, 1) returned no instance"},
      {"wrong magic", broken("bad_magic"), QNHostErrorKind::BadRecord,
       "magic 0x4C504E51, expected 0x514E504C"},
      {"wrong version", broken("bad_version"), QNHostErrorKind::BadRecord, "version 2, expected 1"},
  };
  for (const BadLibraryCase &bad : cases) {
    SCOPED_TRACE(bad.label);
    // These libraries load without error; the refusal has to come from the instance constructor.
    QNModuleLibrary library(bad.path);
    try {
      QNModuleInstance instance(library);
      ADD_FAILURE() << "made an instance";
    } catch (const QNHostError &error) {
      EXPECT_EQ(error.kind(), bad.kind);
      EXPECT_NE(std::string(error.what()).find(bad.message_part), std::string::npos)
          << error.what();
    }
  }
}

TEST(QNModuleLibrary, DescribesDriftelAndRefusesOtherIndexes) {
  QNModuleLibrary library(DRIFTEL_LIBRARY);
  const QNModuleDescription description = library.requireModule();
  EXPECT_EQ(description.result, 1);
  EXPECT_EQ(description.sdk_version, 2050);
  EXPECT_EQ(description.name, "Driftel");
  EXPECT_EQ(description.id, "KTW Driftel");
  EXPECT_EQ(description.about.rfind("Driftel v.1.0.1 \n", 0), 0u);
  // Describing a missing index returns result 0 instead of throwing, while requireModule turns the
  // same index into a ModuleMissing error.
  EXPECT_EQ(library.describe(1).result, 0);
  EXPECT_EQ(library.describe(1).sdk_version, 2050);
  try {
    library.requireModule(1);
    ADD_FAILURE() << "index 1 described";
  } catch (const QNHostError &error) {
    EXPECT_EQ(error.kind(), QNHostErrorKind::ModuleMissing);
  }
  // A library with no module at index 0 loads, and only requireModule rejects it.
  QNModuleLibrary empty(broken("no_module"));
  EXPECT_THROW(empty.requireModule(), QNHostError);
  // The exports can be probed without judging them.
  const QNDynamicLibrary code(broken("no_exports"));
  const QNModuleExports exports = QNModuleLibrary::findExports(code);
  EXPECT_EQ(exports.getModuleProperties, nullptr);
  EXPECT_EQ(exports.makeModule, nullptr);
}

TEST(QNModuleLibrary, DriftelPinTableAndTheDefaultTextConvention) {
  QNModuleLibrary library(DRIFTEL_LIBRARY);
  QNModuleInstance instance(library);
  const std::vector<QNPinInfo> &pins = instance.readPinTable();
  ASSERT_EQ(pins.size(), 5u);
  const char *names[] = {"Min", "Max", "Freq", "Rise", "Out"};
  // Min 0, Max 1, Freq 0.1 and Rise 0.1: the number of the default text times 0.1.
  const uint32_t fed[] = {0x00000000u, 0x3F800000u, 0x3DCCCCCDu, 0x3DCCCCCDu};
  // One sample is processed before each input buffer's first sample is compared with the fed bits.
  instance.open();
  instance.process(1);
  for (int32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(pins[static_cast<size_t>(i)].name, names[i]);
    EXPECT_EQ(pins[static_cast<size_t>(i)].datatype, DT_FSAMPLE);
    EXPECT_EQ(pins[static_cast<size_t>(i)].direction, i < 4 ? DIR_INPUT : DIR_OUTPUT);
    if (i < 4) {
      // bit_cast compares exact bit patterns, so a nearby float would not pass.
      EXPECT_EQ(std::bit_cast<uint32_t>(instance.buffer(i)[0]), fed[i]);
    }
  }
  // Out is the one output, and it has no default text.
  EXPECT_FALSE(pins[4].default_text.has_value());
  EXPECT_EQ(instance.requirePin("Freq"), 2);
  try {
    instance.requirePin("Speed");
    ADD_FAILURE() << "found Speed";
  } catch (const QNHostError &error) {
    // The message lists every pin name in table order.
    EXPECT_STREQ(error.what(), "unknown pin 'Speed' (pins: Min, Max, Freq, Rise, Out)");
  }
  // Out is an output pin, so setting an input on it throws.
  EXPECT_THROW(instance.setInput("Out", QNPinInput::constant(1.0f)), QNHostError);
}

} // namespace
