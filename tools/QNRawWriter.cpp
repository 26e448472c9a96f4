/*
 * Writes floats to a binary file, one after another. Each float's bit pattern is split into bytes
 * lowest first, so the file is little-endian whatever the host's byte order. Opening, writing and
 * closing each throw QNToolError on failure, naming the path and the errno text.
 */
#include "QNRawWriter.h"

#include "QNToolError.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

namespace {
std::string failure(const std::filesystem::path &path) {
  return "cannot write '" + path.string() + "': " + std::strerror(errno);
}
} // namespace

QNRawWriter::QNRawWriter(const std::filesystem::path &path) : m_path(path) {
  m_file = std::fopen(path.string().c_str(), "wb");
  if (m_file == nullptr) {
    throw QNToolError(failure(path));
  }
}

QNRawWriter::~QNRawWriter() {
  if (m_file != nullptr) {
    std::fclose(m_file);
  }
}

void QNRawWriter::write(const float *samples, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    // bit_cast keeps the float's exact bits; the shifts below then take its bytes from least to
    // most significant.
    const auto word = std::bit_cast<uint32_t>(samples[i]);
    const std::array<unsigned char, 4> bytes{
        static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
        static_cast<unsigned char>(word >> 16), static_cast<unsigned char>(word >> 24)};
    if (std::fwrite(bytes.data(), 1, bytes.size(), m_file) != bytes.size()) {
      throw QNToolError(failure(m_path));
    }
  }
}

void QNRawWriter::close() {
  // m_file is cleared before fclose, so the destructor never closes the file a second time, even
  // when fclose fails and this throws.
  std::FILE *file = m_file;
  m_file = nullptr;
  if (file != nullptr && std::fclose(file) != 0) {
    throw QNToolError(failure(m_path));
  }
}
