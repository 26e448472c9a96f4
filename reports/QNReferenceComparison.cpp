/*
 * Compares a render with a mono reference file read through libsndfile, one block at a time as add
 * receives the rendered samples. Each call reads the matching stretch of the reference and records
 * the first differing sample, the largest finite gap and any non-finite mismatch. It also feeds
 * the per-sample differences into a QNSignalSummary for the plot. matches and verdict judge the
 * run from these figures together with the sample counts and rates, so they are read once every
 * block has been added.
 */
#include "QNReferenceComparison.h"

#include "QNInputFile.h"
#include "QNNumberText.h"
#include "QNSampleText.h"
#include "QNToolError.h"

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cmath>

QNReferenceComparison::QNReferenceComparison(const std::string &reference, int32_t rate,
                                             uint64_t samples, std::optional<double> tolerance_db)
    : m_reference(reference), m_rate(rate), m_samples(samples), m_tolerance_db(tolerance_db),
      m_difference(samples) {
  QNInputFile::requireRegular(reference);
  SF_INFO info{};
  m_file = sf_open(reference.c_str(), SFM_READ, &info);
  if (m_file == nullptr) {
    throw QNToolError("cannot read the reference '" + reference + "': " + sf_strerror(nullptr));
  }
  // A constructor that throws never runs the destructor, so the handle is closed here or it would
  // stay open.
  if (info.channels != 1) {
    sf_close(m_file);
    m_file = nullptr;
    throw QNToolError("the reference '" + reference + "' has " + std::to_string(info.channels) +
                      " channels; a render has one");
  }
  m_reference_rate = info.samplerate;
  m_reference_samples = static_cast<uint64_t>(info.frames);
  if (m_tolerance_db) {
    // The tolerance in dB becomes a linear amplitude: -60 dB gives 10^(-60/20) = 0.001.
    m_limit = std::pow(10.0, *m_tolerance_db / 20.0);
  }
}

QNReferenceComparison::~QNReferenceComparison() {
  if (m_file != nullptr) {
    sf_close(m_file);
  }
}

// The reference is read in sequence without seeking, so calls must come in order, each first
// following on from the previous call's last sample.
void QNReferenceComparison::add(uint64_t first, const float *samples, size_t count) {
  // Zero-filled so that samples past the reference's end hold a defined value.
  m_read.assign(count, 0.0f);
  // Past the reference's end there is nothing to compare with; the lengths tell that story.
  const uint64_t available =
      first < m_reference_samples ? std::min<uint64_t>(count, m_reference_samples - first) : 0;
  if (available > 0 && sf_readf_float(m_file, m_read.data(), static_cast<sf_count_t>(available)) !=
                           static_cast<sf_count_t>(available)) {
    throw QNToolError("cannot read the reference '" + m_reference + "': " + sf_strerror(m_file));
  }
  m_differences.resize(count);
  m_rendered += count;
  for (size_t i = 0; i < available; ++i) {
    const float rendered = samples[i];
    const float expected = m_read[i];
    const double gap = static_cast<double>(rendered) - static_cast<double>(expected);
    m_differences[i] = static_cast<float>(gap);
    // The same bit pattern, including the same NaN or the same infinity, is an exact match with
    // nothing to record.
    if (std::bit_cast<uint32_t>(rendered) == std::bit_cast<uint32_t>(expected)) {
      continue;
    }
    const bool both_nan = std::isnan(rendered) && std::isnan(expected);
    const double size = std::fabs(gap);
    bool differs = true;
    if (!std::isfinite(size)) {
      // Equal infinities and NaN against NaN pass a tolerance; anything else against a NaN or an
      // infinity does not.
      if (!both_nan && !(rendered == expected)) {
        m_not_finite = true;
      } else {
        // Reached only for two NaNs with different bits, since equal infinities already matched
        // bit for bit; they differ only when no tolerance was given.
        differs = !m_tolerance_db.has_value();
      }
      // A non-finite gap would break the plotted difference signal, so it is drawn as zero.
      m_differences[i] = 0.0f;
    } else {
      m_largest = std::max(m_largest, size);
      // A gap exactly at the limit passes; with no tolerance, any nonzero gap differs, including
      // -0 against +0.
      differs = !m_tolerance_db.has_value() || !(size <= m_limit);
    }
    // Only the first differing sample is kept, with both values, for the verdict.
    if (differs && !m_first) {
      m_first = first + i;
      m_first_rendered = rendered;
      m_first_reference = expected;
    }
  }
  // Samples past the reference's end plot as a zero difference.
  std::fill(m_differences.begin() + static_cast<std::ptrdiff_t>(available), m_differences.end(),
            0.0f);
  m_difference.add(m_differences.data(), static_cast<int32_t>(count));
}

bool QNReferenceComparison::matches() const {
  // A length or rate mismatch fails the match even when every compared sample agreed.
  return !m_first && !m_not_finite && m_rendered == m_samples &&
         m_reference_samples == m_rendered && m_reference_rate == m_rate;
}

std::string QNReferenceComparison::verdict(const std::string &pin, double rate) const {
  // A largest gap of 0.001 reads as -60 dB; no finite gap at all reads as "none".
  const std::string largest =
      m_not_finite      ? std::string("not finite (a NaN or an infinity against another value)")
      : m_largest > 0.0 ? QNNumberText(20.0 * std::log10(m_largest), 4) + " dB"
                        : std::string("none");
  if (matches()) {
    if (!m_tolerance_db) {
      return pin + " matches '" + m_reference + "' bit for bit.";
    }
    return pin + " matches '" + m_reference + "' within " + QNNumberText(*m_tolerance_db) +
           " dB (largest difference " + largest + ").";
  }
  std::string text = pin + " differs from '" + m_reference + "'";
  // The first clause follows a colon and later ones a semicolon, as in "p differs from 'r.wav':
  // first at sample 10 (...); largest difference -40 dB".
  std::string separator = ": ";
  if (m_first) {
    text += separator + "first at sample " + std::to_string(*m_first) + " (" +
            QNNumberText(static_cast<double>(*m_first) / rate) + " s), " +
            QNSampleText(m_first_rendered) + " against " + QNSampleText(m_first_reference);
    separator = "; ";
  }
  if (m_first || m_not_finite || m_largest > 0.0) {
    text += separator + "largest difference " + largest;
    separator = "; ";
  }
  if (m_reference_samples != m_rendered || m_rendered != m_samples) {
    text += separator + "the reference has " + std::to_string(m_reference_samples) +
            " samples, this render " + std::to_string(m_rendered);
    separator = "; ";
  }
  if (m_reference_rate != m_rate) {
    text += separator + "the reference's rate is " + std::to_string(m_reference_rate) +
            " Hz, this render's " + std::to_string(m_rate) + " Hz";
  }
  return text;
}
