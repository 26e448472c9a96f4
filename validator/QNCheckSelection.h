// Which checks a run makes: the include and exclude name patterns (* and ?) of the command
// line. The same selection picks the checks of the file and the checks a probe runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class QNCheckSelection {
public:
  QNCheckSelection() = default;
  QNCheckSelection(std::vector<std::string> include, std::vector<std::string> exclude)
      : m_include(std::move(include)), m_exclude(std::move(exclude)) {}

  // No include pattern includes every check; an exclude pattern wins over an include one.
  bool selects(std::string_view name) const;
  // The checks selected, in their order; any type with a name.
  template <class Check> std::vector<Check> of(const std::vector<Check> &checks) const {
    std::vector<Check> chosen;
    for (const Check &check : checks) {
      if (selects(check.name)) {
        chosen.push_back(check);
      }
    }
    return chosen;
  }
  static bool matches(std::string_view pattern, std::string_view name);

private:
  std::vector<std::string> m_include;
  std::vector<std::string> m_exclude;
};
