/*
 * Compares two snapshots of named process-state items and returns one "name: was -> is" text per
 * item whose value differs. A name found in only one snapshot counts as "unset" on the other side.
 */
#include "QNProcessState.h"

std::vector<std::string> QNProcessState::changesFrom(const QNProcessState &before) const {
  std::vector<std::string> changes;
  const auto note = [&](const std::string &name, const std::string &was, const std::string &is) {
    if (was != is) {
      changes.push_back(name + ": " + was + " -> " + is);
    }
  };
  // Names from before come first, in map order; names new in this snapshot follow.
  for (const auto &[name, was] : before.m_items) {
    const auto now = m_items.find(name);
    note(name, was, now != m_items.end() ? now->second : "unset");
  }
  for (const auto &[name, is] : m_items) {
    if (before.m_items.count(name) == 0) {
      note(name, "unset", is);
    }
  }
  return changes;
}
