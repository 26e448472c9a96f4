/*
 * Turns a finished validation run into a plain-text table, a JSON document and a JUnit XML
 * document. Every text that comes from a module or a file name passes through reportText before it
 * reaches JSON or XML. That step keeps well-formed UTF-8, widens each stray byte to the character
 * of the same number, and for XML replaces characters that XML 1.0 cannot hold. Failed and aborted
 * results also carry a shell command that repeats that one check with the same seed; rerunCommand
 * builds it, and the summary, the JSON and the JUnit messages all share it.
 */
#include "QNValidationReport.h"

#include "QNTerminalText.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>
#include <tinyxml2.h>

namespace {

// Width of the name column. The header, every row and the indent of the details all derive from
// it, so the columns line up.
constexpr int kNameWidth = 34;

// Wraps the text in single quotes and rewrites each inner quote as '\'' so a shell reads it back
// unchanged: it's becomes 'it'\''s'.
std::string quotedForShell(const std::string &text) {
  std::string result = "'";
  for (const char c : text) {
    result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return result + "'";
}

// Two decimals and a unit, e.g. 1.234 becomes "1.23 s"; 32 bytes hold any double printed this way
// short of absurd magnitudes.
std::string formatSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

// Writes the code point as UTF-8 in one, two or three bytes. Every caller here passes a value
// below U+10000, so no four-byte form is needed: 0xE9 becomes C3 A9.
void appendCodePoint(std::string &text, uint32_t code) {
  if (code < 0x80) {
    text += static_cast<char>(code);
  } else if (code < 0x800) {
    text += static_cast<char>(0xC0 | (code >> 6));
    text += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    text += static_cast<char>(0xE0 | (code >> 12));
    text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at the start of bytes, or 0 (overlong forms,
// surrogates and code points beyond U+10FFFF are not well formed).
size_t utf8Length(std::string_view bytes) {
  // Needs at least one byte; reportText calls it only while bytes is non-empty.
  const auto lead = static_cast<unsigned char>(bytes[0]);
  size_t length = 0;
  uint32_t minimum = 0;
  if (lead < 0x80) {
    return 1;
  }
  // C0 and C1 are left out because they could only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < length) {
    return 0;
  }
  // Masks off the lead's length marker: 0x1F, 0x0F or 0x07 for two, three or four bytes. For C3
  // A9, code = 0x03 << 6 | 0x29 = 0xE9.
  uint32_t code = lead & (0x7Fu >> length);
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0) != 0x80) {
      return 0;
    }
    code = code << 6 | (next & 0x3Fu);
  }
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  // Overlong forms fail the minimum (E0 80 80 gives 0, below 0x800), ED A0 80 gives surrogate
  // 0xD800, and F4 90 80 80 exceeds 0x10FFFF.
  return code >= minimum && code <= 0x10FFFF && !surrogate ? length : 0;
}

// Modules' texts (and file names) are bytes in whatever encoding their author's system used;
// the reports are UTF-8 and, for JUnit, XML 1.0. Well-formed UTF-8 stays as it is; every other
// byte is shown as the character of the same number (0xE9 as U+00E9), so its value stays
// visible. For XML, control characters it cannot hold become their visible pictures (U+2400 +
// the byte) and the two non-characters it forbids U+FFFD.
std::string reportText(std::string_view bytes, bool for_xml) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const size_t length = utf8Length(bytes);
    if (length == 0) {
      // A byte that starts no well-formed sequence is taken alone as U+0000..U+00FF, so a lone
      // 0xE9 comes out as "é". The next byte is then tried afresh.
      appendCodePoint(text, static_cast<unsigned char>(bytes[0]));
      bytes.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = bytes.substr(0, length);
    const auto first = static_cast<unsigned char>(sequence[0]);
    // Controls other than tab, newline and carriage return are shown as their pictures: 0x01
    // becomes U+2401.
    if (for_xml && first < 0x20 && first != '\t' && first != '\n' && first != '\r') {
      appendCodePoint(text, 0x2400u + first);
    } else if (for_xml && (sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF")) {
      appendCodePoint(text, 0xFFFD);
    } else {
      text += sequence;
    }
    bytes.remove_prefix(length);
  }
  return text;
}

// nlohmann::json throws on invalid UTF-8 when it dumps, so every text from a module goes through
// this first.
std::string jsonText(std::string_view bytes) { return reportText(bytes, false); }
std::string xmlText(std::string_view bytes) { return reportText(bytes, true); }

// The results that get a rerun line in the summary, the JSON and the JUnit message.
bool needsRerun(const QNCheckResult &result) { return result.failed() || result.aborted(); }

size_t count(const QNValidationRun &run, QNCheckStatus status) {
  return static_cast<size_t>(
      std::count_if(run.results.begin(), run.results.end(),
                    [&](const QNCheckResult &r) { return r.status == status; }));
}

} // namespace

// With library "my lib.so", seed 42 and check "abi.x" this gives: driftel validate 'my lib.so'
// --seed 42 --include 'abi.x'.
std::string QNValidationRun::rerunCommand(const std::string &check) const {
  return "driftel validate " + quotedForShell(library) + " --seed " + std::to_string(seed) +
         " --include " + quotedForShell(check);
}

void QNValidationReport::writeHeader(std::ostream &out, const QNValidationRun &run) {
  out << "validating " << run.library;
  if (!run.module_name.empty()) {
    out << " (module '" << QNTerminalText(run.module_name) << "')";
  }
  out << "\nseed " << run.seed << "\n\n";
  char line[128];
  // Column widths 34, 8 and 8, matched by writeRow so the titles sit over the values.
  std::snprintf(line, sizeof line, "%-*s %-8s %8s  %s\n", kNameWidth, "check", "result", "time",
                "reason");
  out << line;
}

void QNValidationReport::writeRow(std::ostream &out, const QNCheckResult &result) {
  char line[128];
  std::snprintf(line, sizeof line, "%-*s %-8s %8s  ", kNameWidth, result.name.c_str(),
                statusName(result.status), formatSeconds(result.seconds).c_str());
  out << line << QNTerminalText(result.reason) << "\n";
  for (const std::string &detail : result.details) {
    // Indent of 54 = 34 name + 1 + 8 result + 1 + 8 time + 2, which puts each detail under the
    // reason column.
    out << std::string(kNameWidth + 20, ' ') << "- " << QNTerminalText(detail) << "\n";
  }
  // Flushed per row so the table shows each result as it arrives.
  out.flush();
}

void QNValidationReport::writeSummary(std::ostream &out, const QNValidationRun &run) {
  out << "\n"
      << count(run, QNCheckStatus::Pass) << " passed, " << count(run, QNCheckStatus::Warning)
      << " warnings, " << count(run, QNCheckStatus::Fail) << " failed, "
      << count(run, QNCheckStatus::Crash) << " crashed, " << count(run, QNCheckStatus::Hang)
      << " hung, " << count(run, QNCheckStatus::Skipped) << " skipped in "
      << formatSeconds(run.seconds) << " (seed " << run.seed << ")\n";
  bool first = true;
  for (const QNCheckResult &result : run.results) {
    if (needsRerun(result)) {
      // The heading is printed once, before the first result that needs a rerun, and not at all
      // when none do.
      out << (first ? "to rerun a check alone:\n" : "") << "  " << run.rerunCommand(result.name)
          << "\n";
      first = false;
    }
  }
}

std::string QNValidationReport::json(const QNValidationRun &run) {
  nlohmann::json checks = nlohmann::json::array();
  for (const QNCheckResult &result : run.results) {
    nlohmann::json details = nlohmann::json::array();
    for (const std::string &detail : result.details) {
      details.push_back(jsonText(detail));
    }
    // status comes from statusName and goes in as it is; only texts that come from the module or a
    // path pass through jsonText.
    nlohmann::json check{{"name", jsonText(result.name)},
                         {"status", statusName(result.status)},
                         {"reason", jsonText(result.reason)},
                         {"details", details},
                         {"seconds", result.seconds}};
    // Optional keys appear only when the result has them, so readers must allow them to be absent.
    if (!result.signal_name.empty()) {
      check["signal"] = jsonText(result.signal_name);
    }
    if (result.ns_per_sample) {
      check["ns_per_sample"] = *result.ns_per_sample;
    }
    if (needsRerun(result)) {
      check["rerun"] = jsonText(run.rerunCommand(result.name));
    }
    checks.push_back(std::move(check));
  }
  nlohmann::json report{{"library", jsonText(run.library)},
                        {"module", jsonText(run.module_name)},
                        {"seed", run.seed},
                        {"exit_status", run.exit_status},
                        {"seconds", run.seconds},
                        {"checks", checks}};
  if (!run.error.empty()) {
    report["error"] = jsonText(run.error);
  }
  // Indented by two, with a closing newline so the file ends in one.
  return report.dump(2) + "\n";
}

std::string QNValidationReport::junit(const QNValidationRun &run) {
  tinyxml2::XMLDocument document;
  document.InsertEndChild(document.NewDeclaration());
  tinyxml2::XMLElement *suites = document.NewElement("testsuites");
  document.InsertEndChild(suites);
  tinyxml2::XMLElement *suite = suites->InsertNewChildElement("testsuite");
  suite->SetAttribute("name", xmlText("validate " + run.library).c_str());
  // A load error counts as one extra test, matching the "load" test case added below.
  suite->SetAttribute("tests",
                      static_cast<int64_t>(run.results.size() + (run.error.empty() ? 0 : 1)));
  suite->SetAttribute("failures", static_cast<int64_t>(count(run, QNCheckStatus::Fail)));
  // Crashes, hangs and the load error count as JUnit errors, kept apart from the plain failures.
  suite->SetAttribute("errors", static_cast<int64_t>(count(run, QNCheckStatus::Crash) +
                                                     count(run, QNCheckStatus::Hang) +
                                                     (run.error.empty() ? 0 : 1)));
  suite->SetAttribute("skipped", static_cast<int64_t>(count(run, QNCheckStatus::Skipped)));
  suite->SetAttribute("time", run.seconds);
  tinyxml2::XMLElement *properties = suite->InsertNewChildElement("properties");
  tinyxml2::XMLElement *seed = properties->InsertNewChildElement("property");
  seed->SetAttribute("name", "seed");
  seed->SetAttribute("value", std::to_string(run.seed).c_str());
  for (const QNCheckResult &result : run.results) {
    tinyxml2::XMLElement *testcase = suite->InsertNewChildElement("testcase");
    const std::string &name = result.name;
    const size_t dot = name.find('.');
    // The part of the name before its first dot groups the cases: "pe.headers" goes under
    // "validate.pe", and a name with no dot is used whole.
    testcase->SetAttribute(
        "classname",
        xmlText("validate." + (dot == std::string::npos ? name : name.substr(0, dot))).c_str());
    testcase->SetAttribute("name", xmlText(name).c_str());
    testcase->SetAttribute("time", result.seconds);
    const std::string message =
        xmlText(result.reason + (needsRerun(result) ? "; rerun: " + run.rerunCommand(name) : ""));
    switch (result.status) {
    case QNCheckStatus::Fail:
      testcase->InsertNewChildElement("failure")->SetAttribute("message", message.c_str());
      break;
    case QNCheckStatus::Crash:
    case QNCheckStatus::Hang: {
      tinyxml2::XMLElement *error = testcase->InsertNewChildElement("error");
      error->SetAttribute("type", statusName(result.status));
      error->SetAttribute("message", message.c_str());
      break;
    }
    case QNCheckStatus::Skipped:
      testcase->InsertNewChildElement("skipped")->SetAttribute("message", message.c_str());
      break;
    case QNCheckStatus::Pass:
    case QNCheckStatus::Warning:
      // Passes and warnings have no JUnit element of their own, so their status and reason go to
      // system-out.
      testcase->InsertNewChildElement("system-out")
          ->SetText((std::string(statusName(result.status)) + ": " + message).c_str());
      break;
    }
  }
  if (!run.error.empty()) {
    // The library did not load: a test case of its own, so a CI page shows why nothing ran.
    tinyxml2::XMLElement *testcase = suite->InsertNewChildElement("testcase");
    // Fixed name, so a CI page shows why no other case ran.
    testcase->SetAttribute("classname", "validate");
    testcase->SetAttribute("name", "load");
    tinyxml2::XMLElement *error = testcase->InsertNewChildElement("error");
    error->SetAttribute("type", "load");
    error->SetAttribute("message", xmlText(run.error).c_str());
  }
  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  // CStrSize counts the terminating null, which the string leaves out.
  return std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}
