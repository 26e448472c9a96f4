// Raw samples: 32-bit IEEE floats, little-endian, one after the other, no header.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

class QNRawWriter {
public:
  explicit QNRawWriter(const std::filesystem::path &path);
  ~QNRawWriter();
  QNRawWriter(const QNRawWriter &) = delete;
  QNRawWriter &operator=(const QNRawWriter &) = delete;
  QNRawWriter(QNRawWriter &&) = delete;
  QNRawWriter &operator=(QNRawWriter &&) = delete;

  void write(const float *samples, int32_t count);
  void close();

private:
  std::filesystem::path m_path;
  std::FILE *m_file = nullptr;
};
