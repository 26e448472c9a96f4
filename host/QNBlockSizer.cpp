#include "QNBlockSizer.h"

#include "QNHostError.h"

#include <string>

namespace {
int32_t checkedMaximum(int32_t maximum) {
  if (maximum <= 0) {
    throw QNHostError(QNHostErrorKind::InvalidArgument,
                      "block size must be positive, got " + std::to_string(maximum));
  }
  return maximum;
}
} // namespace

QNBlockSizer::QNBlockSizer(int32_t maximum) : m_maximum(checkedMaximum(maximum)) {}

QNBlockSizer::QNBlockSizer(int32_t maximum, uint64_t seed)
    : m_maximum(checkedMaximum(maximum)), m_random(std::in_place, seed) {}

int32_t QNBlockSizer::next() {
  if (!m_random) {
    return m_maximum;
  }
  // mt19937_64's output is fixed by the standard; the distributions are not, so map it here.
  // The modulo bias is below 2^-32 for any block size and does not matter for a test plan.
  const uint64_t draw = (*m_random)() % static_cast<uint64_t>(m_maximum);
  return static_cast<int32_t>(draw) + 1;
}
