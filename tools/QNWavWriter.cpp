/*
 * Writes a mono WAV file of 32-bit float samples through libsndfile: the constructor opens the
 * file, write appends frames, close finishes the file and throws if that fails, and the destructor
 * closes quietly if close was never reached.
 */
#include "QNWavWriter.h"

#include "QNToolError.h"

#include <sndfile.h>

#include <string>

QNWavWriter::QNWavWriter(const std::filesystem::path &path, int32_t rate) : m_path(path) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  m_file = sf_open(path.string().c_str(), SFM_WRITE, &info);
  if (m_file == nullptr) {
    // With a null handle, sf_strerror reports the error of the failed sf_open.
    throw QNToolError("cannot write '" + path.string() + "': " + sf_strerror(nullptr));
  }
}

QNWavWriter::~QNWavWriter() {
  if (m_file != nullptr) {
    sf_close(m_file);
  }
}

void QNWavWriter::write(const float *samples, int32_t count) {
  if (sf_writef_float(m_file, samples, count) != count) {
    throw QNToolError("cannot write '" + m_path.string() + "': " + sf_strerror(m_file));
  }
}

void QNWavWriter::close() {
  // m_file is cleared before sf_close, so the destructor never closes the handle a second time,
  // even when close throws.
  SNDFILE *file = m_file;
  m_file = nullptr;
  if (file != nullptr && sf_close(file) != 0) {
    throw QNToolError("cannot finish '" + m_path.string() + "'");
  }
}
