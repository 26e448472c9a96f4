// Every check the validator knows, group by group, and the runner that runs one of them.
#pragma once

#include "QNValidatorCheck.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QNCheckCatalog {
public:
  // Every check, in the order they run: group by group, each group's table in its order.
  static const std::vector<QNValidatorCheck> &all();
  static std::optional<QNValidatorCheck> find(std::string_view name);
  // The checks the include and exclude patterns select, in running order (QNCheckSelection).
  static std::vector<QNValidatorCheck> select(const std::vector<std::string> &include,
                                              const std::vector<std::string> &exclude);

  // Runs one check here: first what it needs (a skip when missing), then the check itself; an
  // exception ends it as a failure or, when no usable instance could be made, as a skip.
  static QNCheckResult run(const QNValidatorCheck &check, const QNCheckContext &context);

  // One group of checks: its prefix (the part of every check name before the dot) and its table.
  struct Group {
    const char *prefix;
    std::vector<QNValidatorCheck> (*table)();
  };
  // Every group, in running order.
  static std::vector<Group> groups();

  // Puts one group into the catalog. Each group's file holds one at namespace scope, so a group
  // is in the catalog once its file is linked in, and no list of groups is kept by hand
  // (validator/CMakeLists.txt links every file into each program that uses the catalog). rank
  // places the group among the others, lowest first: the library and its records are looked at
  // before anything renders, and the timing comes last.
  class Registrar {
  public:
    Registrar(const char *prefix, int rank, std::vector<QNValidatorCheck> (*table)()) noexcept;
    Registrar(const Registrar &) = delete;
    Registrar &operator=(const Registrar &) = delete;

  private:
    friend class QNCheckCatalog;
    Group m_group;
    int m_rank;
    // The groups form a list through the registrars themselves: nothing is allocated while the
    // program starts, and the list's head is set before any file's registrar runs.
    const Registrar *m_next;
    static const Registrar *s_first;
  };
};
