// The validation report's formats, written from one model: they must agree on every total, and
// each must hold to its readers' rules (JUnit's seconds, a page that loads nothing).
#include "QNHtmlReport.h"
#include "QNJUnitReport.h"
#include "QNJsonReport.h"
#include "QNTableReport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tinyxml2.h>

#include <bit>
#include <limits>
#include <regex>
#include <sstream>

namespace {

QNCheckResult verdict(const std::string &name, QNCheckStatus status, double seconds = 0.25) {
  QNCheckResult result = QNCheckResult::with(status, name + " said so");
  result.name = name;
  result.seconds = seconds;
  return result;
}

struct RunCase {
  const char *name;
  std::vector<QNCheckStatus> statuses;
  std::string error;
};

QNValidationRun runOf(const RunCase &c) {
  QNValidationRun run;
  run.library = "lib/x.so";
  run.seed = 42;
  run.seconds = 1.5;
  run.error = c.error;
  int n = 0;
  for (const QNCheckStatus status : c.statuses) {
    run.results.push_back(verdict("group" + std::to_string(n % 3) + ".check" + std::to_string(n),
                                  status, 0.001 * n + 1e-9));
    ++n;
  }
  return run;
}

const std::vector<RunCase> kRuns{
    {"all passed", {QNCheckStatus::Pass, QNCheckStatus::Pass}, ""},
    {"every verdict",
     {QNCheckStatus::Pass, QNCheckStatus::Warning, QNCheckStatus::Fail, QNCheckStatus::Skipped,
      QNCheckStatus::Crash, QNCheckStatus::Hang, QNCheckStatus::Fail, QNCheckStatus::Warning},
     ""},
    {"a library that did not load",
     {QNCheckStatus::Pass, QNCheckStatus::Warning},
     "it does not load"},
    {"no check", {}, ""},
};

// The totals line of the table, the JSON totals, the JUnit suite's counts and the page's summary
// are one figure each, however many of each verdict there are.
TEST(ValidationReports, EveryFormatGivesTheSameTotals) {
  for (const RunCase &c : kRuns) {
    SCOPED_TRACE(c.name);
    const QNValidationRun run = runOf(c);
    size_t expected[6] = {};
    for (const QNCheckStatus status : c.statuses) {
      ++expected[static_cast<int>(status)];
    }
    const auto count = [&](QNCheckStatus status) { return expected[static_cast<int>(status)]; };

    const nlohmann::json json = nlohmann::json::parse(QNJsonReport::write(run));
    const nlohmann::json &totals = json.at("totals");
    EXPECT_EQ(totals.at("checks"), c.statuses.size());
    EXPECT_EQ(totals.at("passed"), count(QNCheckStatus::Pass));
    EXPECT_EQ(totals.at("warnings"), count(QNCheckStatus::Warning));
    EXPECT_EQ(totals.at("failed"), count(QNCheckStatus::Fail));
    EXPECT_EQ(totals.at("skipped"), count(QNCheckStatus::Skipped));
    EXPECT_EQ(totals.at("crashed"), count(QNCheckStatus::Crash));
    EXPECT_EQ(totals.at("hung"), count(QNCheckStatus::Hang));
    EXPECT_EQ(json.at("checks").size(), c.statuses.size());

    const std::string line = QNTableReport::totalsLine(run);
    EXPECT_NE(line.find(std::to_string(count(QNCheckStatus::Pass)) + " passed, " +
                        std::to_string(count(QNCheckStatus::Warning)) + " warnings, " +
                        std::to_string(count(QNCheckStatus::Fail)) + " failed, " +
                        std::to_string(count(QNCheckStatus::Crash)) + " crashed, " +
                        std::to_string(count(QNCheckStatus::Hang)) + " hung, " +
                        std::to_string(count(QNCheckStatus::Skipped)) + " skipped"),
              std::string::npos)
        << line;

    tinyxml2::XMLDocument junit;
    ASSERT_EQ(junit.Parse(QNJUnitReport::write(run).c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement *suite =
        junit.FirstChildElement("testsuites")->FirstChildElement("testsuite");
    const size_t load = c.error.empty() ? 0 : 1;
    EXPECT_EQ(suite->Unsigned64Attribute("tests"), c.statuses.size() + load);
    EXPECT_EQ(suite->Unsigned64Attribute("failures"), count(QNCheckStatus::Fail));
    EXPECT_EQ(suite->Unsigned64Attribute("errors"),
              count(QNCheckStatus::Crash) + count(QNCheckStatus::Hang) + load);
    EXPECT_EQ(suite->Unsigned64Attribute("skipped"), count(QNCheckStatus::Skipped));

    const std::string page = QNHtmlReport::write(run);
    EXPECT_NE(page.find(">" + line + "</p>"), std::string::npos) << page;
  }
}

// JUnit readers take seconds as a plain decimal: never an exponent, never seventeen digits.
TEST(ValidationReports, JUnitTimesAreSecondsToTheMicrosecond) {
  QNValidationRun run = runOf(kRuns[1]);
  run.seconds = 12.3456789;
  run.results[0].seconds = 1e-9;
  run.results[1].seconds = 0.1;
  run.results[2].seconds = 1234.5;
  tinyxml2::XMLDocument junit;
  ASSERT_EQ(junit.Parse(QNJUnitReport::write(run).c_str()), tinyxml2::XML_SUCCESS);
  const std::regex microseconds("[0-9]+\\.[0-9]{6}");
  const tinyxml2::XMLElement *suite =
      junit.FirstChildElement("testsuites")->FirstChildElement("testsuite");
  EXPECT_STREQ(suite->Attribute("time"), "12.345679");
  size_t index = 0;
  for (const tinyxml2::XMLElement *testcase = suite->FirstChildElement("testcase");
       testcase != nullptr; testcase = testcase->NextSiblingElement("testcase"), ++index) {
    SCOPED_TRACE(index);
    const std::string time = testcase->Attribute("time");
    EXPECT_TRUE(std::regex_match(time, microseconds)) << time;
    EXPECT_NEAR(std::stod(time), run.results[index].seconds, 0.5e-6);
  }
  EXPECT_EQ(index, run.results.size());
}

// The rerun commands come before the totals, so the run's verdict is the table's last line.
TEST(ValidationReports, TheTableEndsWithTheTotalsLine) {
  for (const RunCase &c : kRuns) {
    SCOPED_TRACE(c.name);
    const QNValidationRun run = runOf(c);
    std::ostringstream table;
    QNTableReport::writeSummary(table, run);
    const std::string text = table.str();
    const std::string last = QNTableReport::totalsLine(run) + "\n";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
    for (const QNCheckResult &result : run.results) {
      EXPECT_EQ(text.find(run.rerunCommand(result.name)) != std::string::npos,
                QNValidationRun::needsRerun(result))
          << result.name;
    }
  }
}

QNCheckPlot unwrittenPlot() {
  QNCheckPlot plot;
  plot.pin = "Out<1>";
  plot.first = 100;
  for (int i = 0; i < 64; ++i) {
    plot.written.push_back(0.01f * static_cast<float>(i));
    plot.expected.push_back(0.01f * static_cast<float>(i));
  }
  plot.written[63] = std::bit_cast<float>(0x7FC5A5A5u); // the marker: never written
  plot.written[40] = 0.9f;
  plot.block_starts = {100, 117, 134, 151};
  plot.fault = 163;
  return plot;
}

// The page is sent as it is and read offline: it loads nothing, and no module text becomes
// markup. A failing check's plot is inline SVG with both lines, the difference, the boundaries
// and the fault; a value no line can show is marked apart, never written as "nan" into a path.
TEST(ValidationReports, ThePageLoadsNothingAndPlotsTheFinding) {
  QNValidationRun run = runOf(kRuns[1]);
  run.module_name = "<script>alert(1)</script>";
  run.results[2].reason = "sample 163 was never written & \"more\" <b>";
  run.results[2].plot = unwrittenPlot();
  const std::string page = QNHtmlReport::write(run);
  for (const char *loads : {"<script", " src=", "href=", "@import", "url(", "<link", "<img"}) {
    EXPECT_EQ(page.find(loads), std::string::npos) << loads;
  }
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("never written &amp; &quot;more&quot; &lt;b&gt;"), std::string::npos);
  EXPECT_NE(page.find("Out&lt;1&gt;, samples 100 to 163"), std::string::npos);

  const std::string finding = page.substr(page.find("id='finding-" + run.results[2].name));
  const std::string svg = finding.substr(0, finding.find("</svg>"));
  for (const char *part : {"class='written'", "class='expected'", "class='difference'",
                           "class='fault'", "class='written-missing'"}) {
    EXPECT_NE(svg.find(part), std::string::npos) << part;
  }
  size_t boundaries = 0;
  for (size_t at = svg.find("block-boundary"); at != std::string::npos;
       at = svg.find("block-boundary", at + 1)) {
    ++boundaries;
  }
  EXPECT_EQ(boundaries, 2 * 4); // in both panels
  for (const char *number : {"nan", "inf"}) {
    EXPECT_EQ(svg.find(number), std::string::npos) << number;
  }
  // Only failing checks have a finding.
  EXPECT_EQ(page.find("id='finding-" + run.results[0].name), std::string::npos);
}

} // namespace
