/*
 * Writes samples as CSV: the constructor opens the file and writes the header
 * "sample,seconds,<column>", write() appends one line per sample, and close() closes the file.
 * Every failure throws QNToolError with the path and the C library's reason.
 */
#include "QNCsvWriter.h"

#include "QNToolError.h"

#include <cerrno>
#include <cstring>

namespace {
std::string failure(const std::filesystem::path &path) {
  return "cannot write '" + path.string() + "': " + std::strerror(errno);
}
} // namespace

QNCsvWriter::QNCsvWriter(const std::filesystem::path &path, double rate, const std::string &column)
    : m_path(path), m_rate(rate) {
  m_file = std::fopen(path.string().c_str(), "w");
  if (m_file == nullptr || std::fprintf(m_file, "sample,seconds,%s\n", column.c_str()) < 0) {
    throw QNToolError(failure(path));
  }
}

QNCsvWriter::~QNCsvWriter() {
  if (m_file != nullptr) {
    std::fclose(m_file);
  }
}

void QNCsvWriter::write(uint64_t first, const float *samples, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    // The index is absolute, not relative to this batch: at rate 48000, sample 48000 prints as 1
    // second.
    const uint64_t sample = first + static_cast<uint64_t>(i);
    // %.9g reads back as the same float.
    if (std::fprintf(m_file, "%llu,%.9g,%.9g\n", static_cast<unsigned long long>(sample),
                     static_cast<double>(sample) / m_rate, static_cast<double>(samples[i])) < 0) {
      throw QNToolError(failure(m_path));
    }
  }
}

void QNCsvWriter::close() {
  std::FILE *file = m_file;
  // Cleared before fclose, so the destructor never closes the same FILE again, even when fclose
  // fails and throws.
  m_file = nullptr;
  if (file != nullptr && std::fclose(file) != 0) {
    throw QNToolError(failure(m_path));
  }
}
