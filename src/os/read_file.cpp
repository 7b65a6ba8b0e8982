// Whole-file reads through the standard library, which takes wide paths on Windows.
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/path.h"
#include "os/os.h"

namespace zarmo::os {

Result<std::optional<std::string>> readFileIfPresent(const std::filesystem::path& path) {
  auto failure = [&](std::string_view operation, int code) {
    return fail(std::string(operation) + " " + pathToUTF8(path) + ": " +
                std::generic_category().message(code == 0 ? EIO : code));
  };
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failure("open", errno);
  }
  // libstdc++ reports a failed read(2) (for example on a folder) by throwing from the buffer.
  try {
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad()) return std::optional<std::string>(std::move(bytes));
  } catch (const std::exception&) {
  }
  return failure("read", errno);
}

Result<std::string> readFile(const std::filesystem::path& path) {
  auto bytes = readFileIfPresent(path);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) {
    return fail("open " + pathToUTF8(path) + ": " + std::generic_category().message(ENOENT));
  }
  return std::move(**bytes);
}

}  // namespace zarmo::os
