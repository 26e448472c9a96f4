/*
 * Decides whether a check name is selected: it must match some include pattern, when any is given,
 * and no exclude pattern, each a glob of * and ?.
 */
#include "QNCheckSelection.h"

#include <algorithm>

bool QNCheckSelection::selects(std::string_view name) const {
  const auto matching = [&](const std::string &pattern) { return matches(pattern, name); };
  return (m_include.empty() || std::any_of(m_include.begin(), m_include.end(), matching)) &&
         std::none_of(m_exclude.begin(), m_exclude.end(), matching);
}

bool QNCheckSelection::matches(std::string_view pattern, std::string_view name) {
  // Iterative wildcard match: '*' any run of characters, '?' any one character.
  size_t p = 0;
  size_t n = 0;
  size_t star = std::string_view::npos;
  size_t resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}
