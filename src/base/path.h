// Conversions between UTF-8 text and std::filesystem::path. On Windows a path built from a narrow
// std::string would go through the ANSI code page and break names such as C:\Users\张三, so every
// conversion goes through char8_t.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zarmo {

inline std::filesystem::path pathFromUTF8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string pathToUTF8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace zarmo
