// The catalog of checks: every group puts itself in, in every program that runs checks, and the
// groups run in a fixed order that reports and listings follow.
#include "QNCheckCatalog.h"
#include "QNPeChecks.h"
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> names(const std::vector<QNValidatorCheck> &checks) {
  std::vector<std::string> list;
  for (const QNValidatorCheck &check : checks) {
    list.emplace_back(check.name);
  }
  return list;
}

// rfind at position 0 matches only at the start, and the added dot keeps "record" from matching a
// name such as "recorder.x".
bool hasPrefix(const std::string &name, const std::string &prefix) {
  return name.rfind(prefix + ".", 0) == 0;
}

// Where a group's checks run: the file's own in driftel, the others in a probe.
struct GroupCase {
  // The check-name prefix that marks a group.
  const char *prefix;
  // When true, the group's checks come from QNPeChecks rather than the catalog.
  bool file_only;
};

// gtest calls this to print the parameter in failure messages.
void PrintTo(const GroupCase &group, std::ostream *out) { *out << group.prefix; }

class CheckGroup : public testing::TestWithParam<GroupCase> {};

TEST_P(CheckGroup, IsInTheCatalogOfThisProgramAndOfTheProbe) {
  const GroupCase group = GetParam();
  // The pe group is counted in QNPeChecks; every other group is counted in the catalog.
  const std::vector<QNValidatorCheck> &checks =
      group.file_only ? QNPeChecks::all() : QNCheckCatalog::all();
  int here = 0;
  for (const QNValidatorCheck &check : checks) {
    here += hasPrefix(check.name, group.prefix) ? 1 : 0;
  }
  EXPECT_GT(here, 0) << "no check of the group in this program";

  // The probe is linked apart from this test: its listing shows the same checks of the group.
  const ScratchFolder folder;
  // Runs the separately built tool and lists only this group's checks through the pattern
  // PREFIX.*.
  const ToolResult result =
      folder.run({"validate", "--list", "--include", std::string(group.prefix) + ".*"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::istringstream lines(result.out);
  int listed = 0;
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    // A listing line's first word, up to the first space, is the check's name.
    EXPECT_TRUE(hasPrefix(line.substr(0, line.find(' ')), group.prefix));
    ++listed;
  }
  // The tool lists exactly as many of the group's checks as this program links.
  EXPECT_EQ(listed, here);
}

INSTANTIATE_TEST_SUITE_P(EveryPrefix, CheckGroup,
                         testing::Values(GroupCase{"pe", true}, GroupCase{"library", false},
                                         GroupCase{"record", false}, GroupCase{"dispatcher", false},
                                         GroupCase{"lifecycle", false},
                                         GroupCase{"processing", false},
                                         GroupCase{"robustness", false},
                                         GroupCase{"realtime", false}, GroupCase{"events", false},
                                         GroupCase{"performance", false}),
                         [](const testing::TestParamInfo<GroupCase> &instantiation) {
                           // Names each instance after its prefix, so a failure reads as, for
                           // example, .../processing.
                           return std::string(instantiation.param.prefix);
                         });

TEST(QNCheckCatalog, RunsTheGroupsInTheirOrderEachCheckUnderItsGroupsPrefix) {
  const std::vector<std::string> order{"library",   "record",     "dispatcher",
                                       "lifecycle", "processing", "robustness",
                                       "realtime",  "events",     "performance"};
  // Each group supplies a prefix and a table, and all() must equal the tables joined in group
  // order.
  const std::vector<QNCheckCatalog::Group> groups = QNCheckCatalog::groups();
  std::vector<std::string> prefixes;
  std::vector<std::string> expected_names;
  for (const QNCheckCatalog::Group &group : groups) {
    prefixes.emplace_back(group.prefix);
    for (const QNValidatorCheck &check : group.table()) {
      SCOPED_TRACE(check.name);
      EXPECT_TRUE(hasPrefix(check.name, group.prefix));
      expected_names.emplace_back(check.name);
    }
  }
  EXPECT_EQ(prefixes, order);
  // Each check's name must carry its group's prefix, and the catalog must hold nothing outside the
  // groups.
  EXPECT_EQ(names(QNCheckCatalog::all()), expected_names);
}

TEST(QNCheckCatalog, SelectsChecksByIncludeAndExcludePatterns) {
  EXPECT_EQ(names(QNCheckCatalog::select({"record.*"}, {})),
            (std::vector<std::string>{"record.fields", "record.shared-entries",
                                      "record.quiet-creation"}));
  // Excludes apply after includes: *shared* drops record.shared-entries, while the exact name
  // performance.cost still matches, and results keep catalog order.
  EXPECT_EQ(
      names(QNCheckCatalog::select({"record.*", "performance.cost"}, {"*shared*"})),
      (std::vector<std::string>{"record.fields", "record.quiet-creation", "performance.cost"}));
  // The ? wildcard stands for exactly one character, so record.fields matches.
  EXPECT_EQ(names(QNCheckCatalog::select({"record.field?"}, {})),
            (std::vector<std::string>{"record.fields"}));
  EXPECT_TRUE(QNCheckCatalog::select({"no-such-check"}, {}).empty());
  // An empty include list selects as many checks as "*".
  EXPECT_EQ(QNCheckCatalog::select({}, {}).size(), QNCheckCatalog::select({"*"}, {}).size());
}

TEST(QNCheckCatalog, EveryCheckNameCarriesItsGroup) {
  for (const QNValidatorCheck &check : QNCheckCatalog::all()) {
    const std::string name = check.name;
    // Every name needs a dot to separate its group from the rest.
    EXPECT_NE(name.find('.'), std::string::npos) << name;
  }
}

} // namespace
