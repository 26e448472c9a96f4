// A probe's answer is counted, never believed: the module shares the probe's process and can
// write into the pipe to driftel. A render ends only when every sample asked for has come, in
// order; anything else is a malformed answer, exit 1, and no file.
#include "QNProbeProtocol.h"
#include "QNReferenceComparison.h"
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace P = QNProbeProtocol;
using Fields = std::vector<std::string>;

TEST(ProbeAnswer, AForgedEndMakesNoFileAndNoSuccess) {
  const ScratchFolder folder;
  const auto before = folder.files();
  const ToolResult result =
      folder.run({"render", FORGED_END_LIBRARY, "--samples", "88200", "--wav", "out.wav", "--csv",
                  "out.csv", "--expect", DRIFTEL_GOLDEN_WAV});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.err.find("the probe's answer is malformed"), std::string::npos) << result.err;
  EXPECT_EQ(result.out.find("matches"), std::string::npos) << result.out;
  EXPECT_EQ(folder.files(), before);
}

// Each answer is a list of lines to a render of 100000 samples; "chunk" lines carry no samples
// here, as RenderCount judges the lines alone.
struct AnswerCase {
  const char *name;
  std::vector<Fields> lines;
  bool accepted;
};

TEST(ProbeAnswer, RenderCountAcceptsOnlyContiguousChunksEndingAtTheSamplesAskedFor) {
  const std::vector<AnswerCase> cases = {
      {"whole",
       {{"chunk", "0", "65536"}, {"chunk", "65536", "34464"}, {"end", "100000", "196", "0"}},
       true},
      {"forged end first", {{"end", "100000", "1", "0"}}, false},
      {"end claims fewer", {{"chunk", "0", "65536"}, {"end", "65536", "128", "0"}}, false},
      {"end claims all after some",
       {{"chunk", "0", "65536"}, {"end", "100000", "196", "0"}},
       false},
      {"gap", {{"chunk", "0", "65536"}, {"chunk", "65537", "34463"}}, false},
      {"overlap", {{"chunk", "0", "65536"}, {"chunk", "65535", "34465"}}, false},
      {"repeat", {{"chunk", "0", "65536"}, {"chunk", "0", "65536"}}, false},
      {"above the cap", {{"chunk", "0", "65537"}}, false},
      {"empty chunk", {{"chunk", "0", "0"}}, false},
      {"past the end", {{"chunk", "0", "65536"}, {"chunk", "65536", "34465"}}, false},
      {"garbled count", {{"chunk", "0", "12x"}}, false},
      {"negative first", {{"chunk", "-1", "1"}}, false},
      {"extra field", {{"chunk", "0", "1", "2"}}, false},
      {"no blocks",
       {{"chunk", "0", "65536"}, {"chunk", "65536", "34464"}, {"end", "100000", "0", "0"}},
       false},
      {"more blocks than samples",
       {{"chunk", "0", "65536"}, {"chunk", "65536", "34464"}, {"end", "100000", "100001", "0"}},
       false},
      {"time not a time",
       {{"chunk", "0", "65536"},
        {"chunk", "65536", "34464"},
        {"end", "100000", "196", P::doubleBits(-1.0)}},
       false},
  };
  for (const AnswerCase &answer : cases) {
    SCOPED_TRACE(answer.name);
    P::RenderCount count(100000);
    bool accepted = true;
    bool ended = false;
    try {
      for (const Fields &line : answer.lines) {
        if (line.front() == "end") {
          count.end(line);
          ended = true;
        } else {
          count.chunk(line);
        }
      }
    } catch (const P::Malformed &) {
      accepted = false;
    }
    EXPECT_EQ(accepted && ended, answer.accepted);
  }
}

// A comparison judges the samples it was given: a reference that matches what was asked for
// matches no render that delivered less.
TEST(ProbeAnswer, ExpectComparesWhatWasRenderedNotWhatWasAskedFor) {
  QNReferenceComparison nothing_rendered(DRIFTEL_GOLDEN_WAV, 44100, 88200, std::nullopt);
  EXPECT_FALSE(nothing_rendered.matches());
  EXPECT_NE(nothing_rendered.verdict("Out", 44100.0).find("this render 0"), std::string::npos)
      << nothing_rendered.verdict("Out", 44100.0);
}

// A finding's plot crosses the pipe bit for bit (the unwritten marker is a NaN whose payload
// must survive), and a plot that breaks its bounds is refused like any malformed answer.
TEST(ProbeAnswer, AFindingsPlotArrivesBitForBitAndWithinItsBounds) {
  QNCheckResult sent = QNCheckResult::fail("sample 9 was never written by the module");
  QNCheckPlot plot;
  plot.pin = "Out";
  plot.first = 5;
  plot.written = {0.5f, -0.0f, std::bit_cast<float>(0x7FC5A5A5u), 1e-40f, 2.0f};
  plot.expected = {0.5f, 0.0f, 0.25f, 1e-40f, 2.0f};
  plot.block_starts = {5, 8};
  plot.fault = 7;
  sent.plot = plot;
  const auto decode = [](const std::vector<std::string> &lines) {
    std::vector<Fields> fields;
    for (const std::string &line : lines) {
      fields.push_back(P::fields(std::string_view(line).substr(0, line.size() - 1))); // newline
    }
    return P::decodeResult(fields);
  };
  const QNCheckResult got = decode(P::encodeResult(sent));
  ASSERT_TRUE(got.plot.has_value());
  EXPECT_EQ(got.plot->pin, "Out");
  EXPECT_EQ(got.plot->first, 5u);
  EXPECT_EQ(got.plot->fault, 7u);
  EXPECT_EQ(got.plot->block_starts, plot.block_starts);
  ASSERT_EQ(got.plot->written.size(), plot.written.size());
  for (size_t i = 0; i < plot.written.size(); ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>(got.plot->written[i]),
              std::bit_cast<uint32_t>(plot.written[i]))
        << i;
    EXPECT_EQ(std::bit_cast<uint32_t>(got.plot->expected[i]),
              std::bit_cast<uint32_t>(plot.expected[i]))
        << i;
  }

  struct Broken {
    const char *name;
    void (*breakIt)(QNCheckPlot &);
  };
  const Broken broken[] = {
      {"too many samples",
       [](QNCheckPlot &p) {
         p.written.assign(QNCheckPlot::kMaxSamples + 1, 0.0f);
         p.expected.clear();
       }},
      {"no samples",
       [](QNCheckPlot &p) {
         p.written.clear();
         p.expected.clear();
       }},
      {"expected of another length", [](QNCheckPlot &p) { p.expected.pop_back(); }},
      {"the fault before the window", [](QNCheckPlot &p) { p.fault = 4; }},
      {"the fault after the window", [](QNCheckPlot &p) { p.fault = 10; }},
      {"a boundary outside the window",
       [](QNCheckPlot &p) {
         p.block_starts = {5, 10};
       }},
  };
  for (const Broken &b : broken) {
    SCOPED_TRACE(b.name);
    QNCheckResult bad = sent;
    b.breakIt(*bad.plot);
    EXPECT_THROW(decode(P::encodeResult(bad)), P::Malformed);
  }
}

} // namespace
