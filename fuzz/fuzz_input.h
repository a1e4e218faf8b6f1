// Helpers shared by the fuzz targets: turning fuzzer bytes into the inputs of the code under
// test, and a private scratch directory per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::fuzz {

inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Pieces of the input separated by NUL bytes (an argument list, several file contents).
inline std::vector<std::string> Split(std::string_view in, char sep = '\0') {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t end = in.find(sep, pos);
    out.emplace_back(in.substr(pos, end == std::string_view::npos ? in.npos : end - pos));
    if (end == std::string_view::npos) return out;
    pos = end + 1;
  }
}

// Stops the fuzzer with a message: libFuzzer reports the input that led here.
[[noreturn]] inline void Violation(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

// A directory of this process below the system's temporary directory, empty at each call.
inline std::filesystem::path FreshDir(const char* name) {
  static const std::filesystem::path base = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "vyn-fuzz-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    return std::filesystem::path(templ);
  }();
  std::filesystem::path dir = base / name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace vyn::fuzz
