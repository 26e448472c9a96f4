// Small helpers the tests share for looking at what a run left behind.
#pragma once

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// A file's bytes as they are on disk; empty when it cannot be read.
inline std::string fileBytes(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A sample's bits, so comparisons see NaN payloads and the sign of zero.
inline uint32_t bits(float value) { return std::bit_cast<uint32_t>(value); }
