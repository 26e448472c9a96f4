// The output as text: one line per sample with its index, its time and its value, every value
// printed with enough digits to read back the same float.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

class QNCsvWriter {
public:
  QNCsvWriter(const std::filesystem::path &path, double rate, const std::string &column);
  ~QNCsvWriter();
  QNCsvWriter(const QNCsvWriter &) = delete;
  QNCsvWriter &operator=(const QNCsvWriter &) = delete;
  QNCsvWriter(QNCsvWriter &&) = delete;
  QNCsvWriter &operator=(QNCsvWriter &&) = delete;

  void write(uint64_t first, const float *samples, int32_t count);
  void close();

private:
  std::filesystem::path m_path;
  double m_rate;
  std::FILE *m_file = nullptr;
};
