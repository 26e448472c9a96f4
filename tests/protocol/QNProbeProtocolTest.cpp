// Every message of the probe protocol read as a line of text from the pipe: those the rules allow
// are read back as they were written, and every one that breaks a rule is refused, with why.
#include "QNProbeProtocol.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

namespace P = QNProbeProtocol;

// Selects which decoder read() hands a case's lines to.
enum class Reader { Result, Listing, Feed, Render };

// One message, or one exchange of lines, and what reading it gives: "" when it is accepted,
// else words of the refusal.
struct MessageCase {
  const char *name;
  Reader reader;
  std::vector<std::string> lines; // as they cross the pipe, without their newlines
  // Matched as a substring of the refusal text, so a case only needs the distinctive words of its
  // message.
  const char *refusal;
  uint64_t samples = 0; // Render: the samples asked for
};

// The overloads choose the encoding by argument type: 0.5f goes through floatBits, while 1.0 and
// the NaN go through doubleBits.
std::string bitsOf(double value) { return P::doubleBits(value); }
std::string bitsOf(float value) { return P::floatBits(value); }

std::vector<MessageCase> cases() {
  // Times and costs are written as these encoded bit strings, so "1.5" in plain decimals must be
  // refused as garbled.
  const std::string one = bitsOf(1.0);
  // Feed values use the float encoding, while breakpoint times use the double one.
  const std::string half = bitsOf(0.5f);
  // Used as an end time that a decimal check would not catch: it is well formed but is no time.
  const std::string nan = bitsOf(std::numeric_limits<double>::quiet_NaN());
  return {
      {"result", Reader::Result, {"result\tfail\twhy\t" + one + "\t"}, ""},
      {"result with details and cost",
       Reader::Result,
       {"result\tpass\tok\t" + one + "\t" + one, "detail\tfirst", "detail\tsecond"},
       ""},
      {"result: no lines", Reader::Result, {}, "no result line"},
      {"result: a field short", Reader::Result, {"result\tpass\tok\t" + one}, "no result line"},
      {"result: unknown status",
       Reader::Result,
       {"result\tsplendid\tok\t" + one + "\t"},
       "a garbled result line"},
      {"result: time in decimals",
       Reader::Result,
       {"result\tpass\tok\t1.5\t"},
       "a garbled result line"},
      {"result: garbled cost",
       Reader::Result,
       {"result\tpass\tok\t" + one + "\tfast"},
       "a garbled measurement"},
      {"result with a cause and a stack",
       Reader::Result,
       {"result\tfail\twhy\t" + one + "\t", "detail\tat x.so+0x10", "cause\tunwritten:Out\tpin",
        "stack\tx.so+0x10\t/m/x.so\t16\t/m/x.so\t4096"},
       ""},
      {"result: a cause without its headline",
       Reader::Result,
       {"result\tfail\twhy\t" + one + "\t", "cause\tunwritten:Out"},
       "a garbled cause line"},
      {"result: a stack frame without its offset",
       Reader::Result,
       {"result\tfail\twhy\t" + one + "\t", "stack\tx.so+0x10\t/m/x.so"},
       "a garbled stack line"},
      {"result: a stack frame with a garbled offset",
       Reader::Result,
       {"result\tfail\twhy\t" + one + "\t", "stack\tx.so+0x10\t/m/x.so\t0x10"},
       "a garbled stack frame"},
      {"result: a stack of too many frames",
       Reader::Result,
       {"result\tfail\twhy\t" + one + "\t",
        [] {
          // A stack line whose frames run one past the limit: the loop runs kMaxFrames + 1 times,
          // each adding a library and an offset field.
          std::string text = "stack\tx.so+0x10";
          for (size_t i = 0; i <= QNCallStack::kMaxFrames; ++i) {
            text += "\t/m/x.so\t16";
          }
          return text;
        }()},
       "a garbled stack line"},
      {"result: a cause after the stacks",
       Reader::Result,
       {"result\tfail\twhy\t" + one + "\t", "stack\tx.so+0x10\t/m/x.so\t16", "cause\tk\th"},
       "a garbled detail line"},
      {"result: a stray line",
       Reader::Result,
       {"result\tpass\tok\t" + one + "\t", "chunk\t0\t1"},
       "a garbled detail line"},
      {"listing", Reader::Listing, {"check\tlibrary.exports\tboth exports\tinterface"}, ""},
      {"listing: no name", Reader::Listing, {"check\t\tsummary\tinterface"}, "a garbled check"},
      {"listing: another verb", Reader::Listing, {"chunk\ta\tb\tc"}, "a garbled check listing"},
      {"feed: constant", Reader::Feed, {"input\t0\tconstant\t" + half}, ""},
      {"feed: linear", Reader::Feed, {"input\t0\tlinear\t" + bitsOf(0.0) + "\t" + half}, ""},
      {"feed: nothing", Reader::Feed, {"input\t0"}, "an input without its feed"},
      {"feed: constant without value", Reader::Feed, {"input\t0\tconstant"}, "a garbled input"},
      {"feed: half a breakpoint", Reader::Feed, {"input\t0\tstep\t" + one}, "a garbled input"},
      {"feed: garbled time",
       Reader::Feed,
       {"input\t0\tlinear\tsoon\t" + half},
       "a garbled breakpoint"},
      {"feed: unknown shape", Reader::Feed, {"input\t0\tcurved\t" + half}, "a garbled input"},
      {"feed: times going back",
       Reader::Feed,
       {"input\t0\tlinear\t" + one + "\t" + half + "\t" + bitsOf(0.0) + "\t" + half},
       "decrease"},
      {"render", Reader::Render, {"chunk\t0\t3", "chunk\t3\t2", "end\t5\t2\t" + one}, "", 5},
      {"render: a gap", Reader::Render, {"chunk\t0\t3", "chunk\t4\t1"}, "where sample 3", 5},
      {"render: past the end", Reader::Render, {"chunk\t0\t6"}, "a chunk of 6 samples", 5},
      {"render: an empty chunk", Reader::Render, {"chunk\t0\t0"}, "a chunk of 0 samples", 5},
      {"render: garbled chunk", Reader::Render, {"chunk\t0\tthree"}, "a garbled chunk line", 5},
      {"render: early end",
       Reader::Render,
       {"chunk\t0\t3", "end\t5\t1\t" + one},
       "an end after",
       5},
      {"render: more blocks than samples",
       Reader::Render,
       {"chunk\t0\t2", "end\t2\t3\t" + one},
       "blocks for",
       2},
      {"render: time that is no time",
       Reader::Render,
       {"chunk\t0\t2", "end\t2\t1\t" + nan},
       "no time",
       2},
      {"render: garbled end", Reader::Render, {"end\t0"}, "a garbled end line", 0},
  };
}

// Reads the case's lines as the reading side does; "" when accepted, else the refusal.
std::string read(const MessageCase &message) {
  // Each line is split into fields first, as the reading side does, so the decoders never see raw
  // text.
  std::vector<std::vector<std::string>> lines;
  for (const std::string &text : message.lines) {
    lines.push_back(P::fields(text));
  }
  // Only P::Malformed counts as a refusal; any other exception escapes read() and fails the test
  // outright.
  try {
    switch (message.reader) {
    case Reader::Result:
      (void)P::decodeResult(lines);
      break;
    case Reader::Listing:
      (void)P::decodeListing(lines.at(0));
      break;
    case Reader::Feed:
      (void)P::decodeFeed(lines.at(0), 2);
      break;
    case Reader::Render: {
      // The count knows the total asked for and checks each chunk against where the last one
      // ended. In "render", chunk 0+3 then 3+2 reach 5, and the end at 5 is accepted; in "a gap"
      // the second chunk starts at 4 where 3 was due.
      P::RenderCount count(message.samples);
      for (const auto &fields : lines) {
        // Any verb other than "end" goes to chunk(), so a stray verb is refused by the chunk rules
        // rather than skipped.
        if (fields.front() == "end") {
          (void)count.end(fields);
        } else {
          (void)count.chunk(fields);
        }
      }
      break;
    }
    }
  } catch (const P::Malformed &error) {
    // The prefix keeps a refusal from ever reading as "", even when what() is empty.
    return std::string("refused: ") + error.what();
  }
  return "";
}

TEST(QNProbeProtocol, EveryMessageIsReadOrRefusedByItsRules) {
  for (const MessageCase &message : cases()) {
    SCOPED_TRACE(message.name);
    const std::string outcome = read(message);
    // An empty refusal marks a case that must be accepted outright.
    if (std::string(message.refusal).empty()) {
      EXPECT_EQ(outcome, "");
    } else {
      // The full outcome is streamed on failure, so a refusal for the wrong reason shows its own
      // words.
      EXPECT_NE(outcome.find(message.refusal), std::string::npos) << outcome;
    }
  }
}

TEST(QNProbeProtocol, WhatOneSideWritesTheOtherReadsAsItWas) {
  // The tab, newline and backslash would break the line and field splitting unless encodeResult
  // escapes them and decodeResult restores them.
  QNCheckResult result = QNCheckResult::warning("a\ttab, a\nnewline and a \\ backslash");
  result.details = {"one", "two\tfields"};
  result.ns_per_sample = 0.25;
  result.seconds = 1.5;
  result.cause = QNFaultCause{"unwritten:Out", "pin 'Out'\tnever written"};
  // Library paths with a tab and with backslashes test the same escaping inside stack frames; the
  // second stack has a single frame.
  result.stacks = {{"x.so+0x10", {{"/m/x\ty.so", 16}, {"/m/x\ty.so", 4096}}},
                   {"z.dll+0x20", {{"Z:\\m\\z.dll", 32}}}};
  std::vector<std::vector<std::string>> lines;
  for (const std::string &text : P::encodeResult(result)) {
    // Each encoded line ends in exactly one newline, which is stripped before splitting, as the
    // pipe reader receives it.
    ASSERT_EQ(text.back(), '\n');
    lines.push_back(P::fields(std::string_view(text).substr(0, text.size() - 1)));
  }
  const QNCheckResult read_back = P::decodeResult(lines);
  EXPECT_EQ(read_back.status, result.status);
  EXPECT_EQ(read_back.reason, result.reason);
  EXPECT_EQ(read_back.details, result.details);
  // Exact equality holds because the times are carried as bit strings; 0.25 and 1.5 must come back
  // unchanged, not merely close.
  EXPECT_EQ(read_back.ns_per_sample, result.ns_per_sample);
  EXPECT_EQ(read_back.seconds, result.seconds);
  ASSERT_TRUE(read_back.cause.has_value());
  EXPECT_EQ(read_back.cause->key, result.cause->key);
  EXPECT_EQ(read_back.cause->headline, result.cause->headline);
  ASSERT_EQ(read_back.stacks.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(read_back.stacks[i].token, result.stacks[i].token);
    ASSERT_EQ(read_back.stacks[i].frames.size(), result.stacks[i].frames.size());
    for (size_t f = 0; f < result.stacks[i].frames.size(); ++f) {
      EXPECT_EQ(read_back.stacks[i].frames[f].library, result.stacks[i].frames[f].library);
      EXPECT_EQ(read_back.stacks[i].frames[f].offset, result.stacks[i].frames[f].offset);
    }
  }

  // The summary carries a tab, so the listing also needs escaping to keep its field count.
  const P::CheckListing listing{"robustness.process-state", "state\tleft", "host practice"};
  const std::string text = P::encodeListing(listing);
  // encodeListing returns one newline-terminated line, and its last character is dropped before
  // splitting.
  const P::CheckListing listed = P::decodeListing(P::fields(text.substr(0, text.size() - 1)));
  EXPECT_EQ(listed.name, listing.name);
  EXPECT_EQ(listed.summary, listing.summary);
  EXPECT_EQ(listed.basis, listing.basis);
}

} // namespace
