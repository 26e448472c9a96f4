/*
 * Builds a JUnit XML report with tinyxml2: one testsuite carrying the run's totals and seed, one
 * testcase per check holding the element its status calls for, and one extra testcase when the
 * library failed to load. The document is printed to memory and returned as a string.
 */
#include "QNJUnitReport.h"

#include "QNReportText.h"

#include <cstdio>
#include <tinyxml2.h>

// Six decimals give microsecond resolution in fixed notation, never in exponent form.
std::string QNJUnitReport::seconds(double value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

std::string QNJUnitReport::write(const QNValidationRun &run) {
  using QNReportText::xml;
  const QNValidationTotals totals = run.totals();
  // A load error counts as one more test and one more error, matching the extra testcase added at
  // the end.
  const size_t load_error = run.error.empty() ? 0 : 1;
  tinyxml2::XMLDocument document;
  document.InsertEndChild(document.NewDeclaration());
  tinyxml2::XMLElement *suites = document.NewElement("testsuites");
  document.InsertEndChild(suites);
  tinyxml2::XMLElement *suite = suites->InsertNewChildElement("testsuite");
  suite->SetAttribute("name", xml("validate " + run.library).c_str());
  suite->SetAttribute("tests", static_cast<int64_t>(totals.checks + load_error));
  suite->SetAttribute("failures", static_cast<int64_t>(totals.failed));
  // In JUnit terms only Fail is a failure; crashes, hangs and the load error are errors.
  suite->SetAttribute("errors", static_cast<int64_t>(totals.crashed + totals.hung + load_error));
  suite->SetAttribute("skipped", static_cast<int64_t>(totals.skipped));
  suite->SetAttribute("time", seconds(run.seconds).c_str());
  tinyxml2::XMLElement *properties = suite->InsertNewChildElement("properties");
  tinyxml2::XMLElement *seed = properties->InsertNewChildElement("property");
  seed->SetAttribute("name", "seed");
  seed->SetAttribute("value", std::to_string(run.seed).c_str());
  for (const QNCheckResult &result : run.results) {
    tinyxml2::XMLElement *testcase = suite->InsertNewChildElement("testcase");
    const std::string &name = result.name;
    testcase->SetAttribute("classname", xml("validate." + QNValidationRun::groupOf(name)).c_str());
    testcase->SetAttribute("name", xml(name).c_str());
    testcase->SetAttribute("time", seconds(result.seconds).c_str());
    // A check that needs a rerun carries its rerun command in the message, so a CI page shows how
    // to repeat it alone.
    const std::string message =
        xml(result.reason +
            (QNValidationRun::needsRerun(result) ? "; rerun: " + run.rerunCommand(name) : ""));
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
    // Passing and warning checks get no failure element; their verdict and reason go to
    // system-out, so a warning still shows on the page.
    case QNCheckStatus::Pass:
    case QNCheckStatus::Warning:
      testcase->InsertNewChildElement("system-out")
          ->SetText((std::string(statusName(result.status)) + ": " + message).c_str());
      break;
    }
  }
  if (load_error != 0) {
    // The library did not load: a test case of its own, so a CI page shows why nothing ran.
    tinyxml2::XMLElement *testcase = suite->InsertNewChildElement("testcase");
    testcase->SetAttribute("classname", "validate");
    testcase->SetAttribute("name", "load");
    tinyxml2::XMLElement *error = testcase->InsertNewChildElement("error");
    error->SetAttribute("type", "load");
    error->SetAttribute("message", xml(run.error).c_str());
  }
  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  // CStrSize counts the terminating NUL, which the string leaves out.
  return std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}
