// Reads a whole file from the host's file system in one go (driver images, disk images).
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace sim::loader {

// The file's bytes, or empty (with `error` set) when it cannot be read.
inline std::vector<uint8_t> ReadFileBytes(const std::string& path, std::string* error = nullptr) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  std::vector<uint8_t> bytes(size > 0 ? static_cast<size_t>(size) : 0);
  if (size < 0 || !in.seekg(0) || !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    if (error) *error = "cannot read " + path;
    return {};
  }
  return bytes;
}

}  // namespace sim::loader
