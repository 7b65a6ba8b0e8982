// Whole-file reads of files that the user or another program controls, bounded in size.
#include <array>

#include "base/path.h"
#include "os/os.h"

namespace zarmo::os {

Result<std::optional<std::string>> readFileIfPresent(const std::filesystem::path& path,
                                                     std::size_t maxBytes, Links links) {
  auto opened = openRegularFile(path, links);
  if (!opened) return fail(opened.error());
  if (*opened == nullptr) return std::optional<std::string>();
  ReadableFile& file = **opened;
  std::string bytes;
  std::array<char, 64 * 1024> buffer;
  // One byte beyond the bound tells a file of exactly maxBytes from a longer one.
  while (bytes.size() <= maxBytes) {
    std::size_t want = std::min(buffer.size(), maxBytes + 1 - bytes.size());
    auto count = file.read(std::span<char>(buffer.data(), want));
    if (!count) return fail(count.error());
    if (*count == 0) return std::optional<std::string>(std::move(bytes));
    bytes.append(buffer.data(), *count);
  }
  return fail("read " + pathToUTF8(path) + ": larger than " + std::to_string(maxBytes) + " bytes");
}

Result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes) {
  auto bytes = readFileIfPresent(path, maxBytes);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) {
    return fail("open " + pathToUTF8(path) + ": " +
                errorText(std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  return std::move(**bytes);
}

}  // namespace zarmo::os
