// A mono WAV file of 32-bit float samples, written through libsndfile.
#pragma once

#include <cstdint>
#include <filesystem>

typedef struct sf_private_tag SNDFILE;

class QNWavWriter {
public:
  // Throws QNToolError with libsndfile's reason.
  QNWavWriter(const std::filesystem::path &path, int32_t rate);
  ~QNWavWriter();
  QNWavWriter(const QNWavWriter &) = delete;
  QNWavWriter &operator=(const QNWavWriter &) = delete;
  QNWavWriter(QNWavWriter &&) = delete;
  QNWavWriter &operator=(QNWavWriter &&) = delete;

  void write(const float *samples, int32_t count);
  // Finishes the header; throws when the file could not be completed.
  void close();

private:
  std::filesystem::path m_path;
  SNDFILE *m_file = nullptr;
};
