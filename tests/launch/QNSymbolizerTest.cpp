#include "QNSymbolizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Place = QNSymbolizer::Place;

// addr2line's answer for two addresses: one inside std::vector's code inlined into the author's
// function, one it knows nothing of.
TEST(QNSymbolizer, ReadsEachAddressesPlacesInnermostFirst) {
  const std::vector<std::string> answer{
      "0x0000000000003a10",
      "std::vector<float, std::allocator<float> >::push_back(float const&)",
      "/usr/include/c++/12/bits/stl_vector.h:1287 (discriminator 3)",
      "Voice::render(float*, int)",
      "/home/author/voice.cpp:42",
      "0x0000000010001234",
      "??",
      "??:0",
  };
  const auto places = QNSymbolizer::parseAnswer(answer);
  ASSERT_EQ(places.size(), 2u);
  const auto &inlined = places.at(0x3a10);
  ASSERT_EQ(inlined.size(), 2u);
  EXPECT_EQ(inlined[0].file, "/usr/include/c++/12/bits/stl_vector.h");
  EXPECT_EQ(inlined[0].line, 1287u);
  EXPECT_EQ(inlined[1].function, "Voice::render(float*, int)");
  EXPECT_EQ(inlined[1].file, "/home/author/voice.cpp");
  EXPECT_EQ(inlined[1].line, 42u);
  const auto &unknown = places.at(0x10001234);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].function, "");
  EXPECT_EQ(unknown[0].file, "");
}

TEST(QNSymbolizer, TellsTheRuntimesCodeFromTheAuthors) {
  struct Case {
    Place place;
    bool runtime;
  };
  const std::vector<Case> cases{
      {{"std::vector<float>::_M_realloc_insert<float const&>",
        "/usr/include/c++/12/bits/vector.tcc", 495},
       true},
      {{"operator new(unsigned long)", "", 0}, true},
      {{"__gnu_cxx::new_allocator<float>::allocate", "", 0}, true},
      {{"malloc", "", 0}, true},
      {{"", "/home/author/voice.cpp", 7}, true}, // no name: nothing to show an author
      {{"Voice::render(float*, int)", "/home/author/voice.cpp", 42}, false},
      {{"process_block", "", 0}, false}, // symbols without debug information
      {{"freeze_voice", "/home/author/voice.c", 9}, false},
  };
  for (const Case &one : cases) {
    SCOPED_TRACE(one.place.function + " " + one.place.file);
    EXPECT_EQ(QNSymbolizer::isRuntime(one.place), one.runtime);
  }
}

// A DLL without debug information: its symbol table names the function an address lies in.
TEST(QNSymbolizer, ReadsTheCodeSymbolsOfASymbolTable) {
  const auto symbols = QNSymbolizer::parseSymbols({
      "6a0814b0 t (anonymous namespace)::writeThroughNull()",
      "6a081000 T void QNModule_base::processEntry<&Gain::halve>(void*, int, int)",
      "6a090000 r .eh_frame$_ZN4Gain5halveEii", // not code
      "6a081000 t .text",                       // a section, not a function
      "6a0a0000 B g_sink",                      // data
      "garbled",
  });
  ASSERT_EQ(symbols.size(), 2u);
  EXPECT_EQ(symbols.at(0x6a0814b0), "(anonymous namespace)::writeThroughNull()");
  EXPECT_EQ(symbols.at(0x6a081000),
            "void QNModule_base::processEntry<&Gain::halve>(void*, int, int)");
}

// A library addr2line cannot read leaves every address as it was.
TEST(QNSymbolizer, KeepsTheAddressWhereNothingNamesIt) {
  QNCheckResult result = QNCheckResult::fail("malloc called from libnothing.so+0x1a2b (in x)");
  result.stacks = {{"libnothing.so+0x1a2b", {{"/nowhere/libnothing.so", 0x1a2a}}}};
  QNSymbolizer("/nowhere/libnothing.so").name(result);
  EXPECT_EQ(result.reason, "malloc called from libnothing.so+0x1a2b (in x)");
}

} // namespace
