/*
 * Builds a WAV header for a known length by having libsndfile write a whole mono float file of
 * silence through virtual I/O that keeps only the first 4096 bytes and counts the rest. The header
 * is everything before the last frames*4 bytes. QNWavWriter sends that header to its output once,
 * in the constructor, and then streams samples as little-endian floats, so the output is never
 * sought back into.
 */
#include "QNWavWriter.h"

#include "QNToolError.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace {

// A file that keeps only its first bytes (the header) and counts the rest, so libsndfile can
// write, seek back and finish a header without the samples existing anywhere.
struct HeaderCapture {
  // header() throws when the data would start past this many bytes, rather than returning a cut
  // header.
  static constexpr sf_count_t kKept = 4096;
  std::string head;
  sf_count_t position = 0;
  sf_count_t length = 0;
};

sf_count_t captureLength(void *data) { return static_cast<HeaderCapture *>(data)->length; }

sf_count_t captureSeek(sf_count_t offset, int whence, void *data) {
  auto *capture = static_cast<HeaderCapture *>(data);
  // Any whence other than SEEK_CUR or SEEK_END counts from zero.
  const sf_count_t base =
      whence == SEEK_CUR ? capture->position : (whence == SEEK_END ? capture->length : 0);
  capture->position = base + offset;
  return capture->position;
}

// Reads always report zero bytes because the body is never stored.
sf_count_t captureRead(void *, sf_count_t, void *) { return 0; }

sf_count_t captureWrite(const void *bytes, sf_count_t count, void *data) {
  auto *capture = static_cast<HeaderCapture *>(data);
  // Only bytes landing below kKept are copied: 100 bytes written at position 4050 keep 46, and all
  // 100 are counted.
  const sf_count_t kept_end = std::min(capture->position + count, HeaderCapture::kKept);
  if (capture->position < kept_end) {
    const auto end = static_cast<size_t>(kept_end);
    // resize zero-fills any gap left by a seek past the stored end.
    if (capture->head.size() < end) {
      capture->head.resize(end);
    }
    std::memcpy(capture->head.data() + capture->position, bytes,
                static_cast<size_t>(kept_end - capture->position));
  }
  capture->position += count;
  // length is the furthest byte ever written, and SEEK_END and captureLength report it.
  capture->length = std::max(capture->length, capture->position);
  return count;
}

sf_count_t captureTell(void *data) { return static_cast<HeaderCapture *>(data)->position; }

} // namespace

std::string QNWavWriter::header(int32_t rate, uint64_t frames) {
  SF_VIRTUAL_IO io{captureLength, captureSeek, captureRead, captureWrite, captureTell};
  HeaderCapture capture;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE *file = sf_open_virtual(&io, SFM_WRITE, &info, &capture);
  if (file == nullptr) {
    throw QNToolError(std::string("cannot make a WAV header: ") + sf_strerror(nullptr));
  }
  // Turned off before any samples are written, so the header holds nothing that depends on them.
  sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  // Silence goes in 8192-frame slices so libsndfile records the full length without the whole file
  // in memory; 20000 frames take writes of 8192, 8192 and 3616.
  const std::vector<float> silence(8192, 0.0f);
  uint64_t left = frames;
  while (left > 0) {
    const auto count = static_cast<sf_count_t>(std::min<uint64_t>(left, silence.size()));
    if (sf_writef_float(file, silence.data(), count) != count) {
      const std::string reason = sf_strerror(file);
      sf_close(file);
      throw QNToolError("cannot make a WAV header: " + reason);
    }
    left -= static_cast<uint64_t>(count);
  }
  sf_close(file);
  // One channel of 4-byte floats puts the data in the last frames*4 bytes, so the start of the
  // data is the header's size. A start of zero or less, or one beyond the kept bytes, throws.
  const sf_count_t data_start = capture.length - static_cast<sf_count_t>(frames * 4);
  if (data_start <= 0 || data_start > HeaderCapture::kKept) {
    throw QNToolError("cannot make a WAV header: unexpected layout");
  }
  return capture.head.substr(0, static_cast<size_t>(data_start));
}

QNWavWriter::QNWavWriter(QNOutput &output, int32_t rate, uint64_t frames) : m_output(output) {
  m_output.write(header(rate, frames));
}

void QNWavWriter::write(const float *samples, size_t count) {
  writeLittleEndianFloats(m_output, samples, count);
}

void writeLittleEndianFloats(QNOutput &output, const float *samples, size_t count) {
  // On a little-endian host the floats are already in file order and go out unchanged.
  if constexpr (std::endian::native == std::endian::little) {
    output.write(samples, count * sizeof(float));
  } else {
    std::array<unsigned char, 4096> bytes{};
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
      const auto word = std::bit_cast<uint32_t>(samples[i]);
      for (int shift = 0; shift < 32; shift += 8) {
        // Least significant byte first.
        bytes[used++] = static_cast<unsigned char>(word >> shift);
      }
      // 4096 is a multiple of 4, so the buffer fills exactly after 1024 samples and no sample is
      // split across two writes.
      if (used == bytes.size()) {
        output.write(bytes.data(), used);
        used = 0;
      }
    }
    // Flushes the remainder, which may be zero bytes.
    output.write(bytes.data(), used);
  }
}
