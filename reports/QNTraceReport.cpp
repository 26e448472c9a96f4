/*
 * Serialises a validation run as trace-event JSON with nlohmann::json. Each check gets a process
 * id in run order, with metadata events that name it and keep the tracks in that order. Each
 * recorded call becomes a complete event shifted by the time the earlier checks took, and the
 * dropped-call counts are summed into the trace's extra data.
 */
#include "QNTraceReport.h"

#include "QNReportText.h"

#include <nlohmann/json.hpp>

std::string QNTraceReport::write(const QNValidationRun &run) {
  using QNReportText::json;
  nlohmann::json events = nlohmann::json::array();
  double offset_us = 0.0; // where this check starts on the run's time line
  uint64_t dropped = 0;
  for (size_t index = 0; index < run.results.size(); ++index) {
    const QNCheckResult &result = run.results[index];
    // One-based and in run order; it also serves as the sort index, so tracks appear in the order
    // the checks ran.
    const auto pid = static_cast<int64_t>(index + 1);
    events.push_back({{"name", "process_name"},
                      {"ph", "M"},
                      {"pid", pid},
                      {"args", {{"name", json(result.name)}}}});
    events.push_back({{"name", "process_sort_index"},
                      {"ph", "M"},
                      {"pid", pid},
                      {"args", {{"sort_index", pid}}}});
    for (const QNCallRecord &call : result.calls) {
      nlohmann::json args{{"check", json(result.name)}};
      // A negative samples value leaves the argument out.
      if (call.samples >= 0) {
        args["samples"] = call.samples;
      }
      events.push_back({{"name", json(call.call)},
                        {"cat", "module"},
                        {"ph", "X"},
                        {"pid", pid},
                        {"tid", call.thread},
                        {"ts", offset_us + static_cast<double>(call.start_ns) / 1000.0},
                        {"dur", static_cast<double>(call.duration_ns) / 1000.0},
                        {"args", args}});
    }
    dropped += result.calls_dropped;
    // Checks lasting 0.5 s and then 1.2 s put the third check's calls 1,700,000 µs into the time
    // line.
    offset_us += result.seconds * 1e6;
  }
  nlohmann::json trace{{"traceEvents", events},
                       {"displayTimeUnit", "ns"},
                       {"otherData",
                        {{"library", json(run.library)},
                         {"seed", std::to_string(run.seed)},
                         {"calls_not_kept", std::to_string(dropped)}}}};
  return trace.dump() + "\n";
}
