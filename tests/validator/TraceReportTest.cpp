// `validate --trace FILE`: every call into the module, read back as a trace viewer reads it.
#include "ToolRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Json = nlohmann::json;

// The trace holds each check as a track group named after it, each call as a complete event on
// its thread's track, never overlapping another call of that thread; the process routine's calls
// carry the block sizes the check asked for. Tracing must not itself look like the module
// allocating or locking on its process path.
TEST(TraceReport, HoldsEveryCallOfEveryCheckInTraceEventForm) {
  const ScratchFolder folder;
  const ToolResult result =
      folder.run({"validate", DRIFTEL_LIBRARY, "--seed", "8", "--include", "processing.block-sizes",
                  "--include", "realtime.no-allocation", "--include", "realtime.no-lock", "--json",
                  "report.json", "--trace", "trace.json"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  std::ifstream in(folder.path() / "trace.json");
  const Json trace = Json::parse(in);
  ASSERT_TRUE(trace.at("traceEvents").is_array());

  std::map<int64_t, std::string> checks; // pid -> check
  for (const Json &event : trace.at("traceEvents")) {
    if (event.at("ph") == "M" && event.at("name") == "process_name") {
      checks[event.at("pid").get<int64_t>()] = event.at("args").at("name").get<std::string>();
    }
  }
  std::set<std::string> named;
  for (const auto &[pid, check] : checks) {
    named.insert(check);
  }
  EXPECT_EQ(named, (std::set<std::string>{"processing.block-sizes", "realtime.no-allocation",
                                          "realtime.no-lock"}));

  std::map<std::pair<int64_t, int64_t>, std::vector<std::pair<double, double>>> tracks;
  std::map<std::string, std::set<int64_t>> samples; // check -> process calls' counts
  size_t calls = 0;
  for (const Json &event : trace.at("traceEvents")) {
    if (event.at("ph") != "X") {
      continue;
    }
    ++calls;
    const int64_t pid = event.at("pid").get<int64_t>();
    ASSERT_TRUE(checks.count(pid)) << event.dump();
    EXPECT_EQ(event.at("args").at("check"), checks[pid]) << event.dump();
    const double ts = event.at("ts").get<double>();
    const double dur = event.at("dur").get<double>();
    EXPECT_GE(ts, 0.0);
    EXPECT_GE(dur, 0.0);
    tracks[{pid, event.at("tid").get<int64_t>()}].push_back({ts, dur});
    const std::string name = event.at("name");
    EXPECT_TRUE(name == "process" || name == "dispatch" || name == "create" || name == "event" ||
                name == "thread")
        << name;
    if (name == "process") {
      samples[checks[pid]].insert(event.at("args").at("samples").get<int64_t>());
    }
  }
  EXPECT_GT(calls, 1000u);
  for (auto &[track, spans] : tracks) {
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) {
      // Rounded to the nanosecond on the way, so one may touch the next.
      EXPECT_LE(spans[i - 1].first + spans[i - 1].second, spans[i].first + 0.001)
          << "pid " << track.first << " tid " << track.second << " call " << i;
    }
  }
  for (const int64_t size : {1, 2, 17, 1024, 2027, 16384}) {
    EXPECT_TRUE(samples["processing.block-sizes"].count(size)) << size;
  }
  EXPECT_EQ(trace.at("otherData").at("calls_not_kept"), "0");
}

} // namespace
