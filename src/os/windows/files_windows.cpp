// Windows implementation of the file operations of os.h. Permission bits do not exist here: the
// access lists set by icacls.exe restrict these files.
#include <windows.h>

#include <system_error>

#include "base/path.h"
#include "os/os.h"
#include "os/unique_name.h"

namespace zarmo::os {
namespace {

std::unexpected<Error> systemError(std::string_view operation, const std::filesystem::path& path,
                                   DWORD code) {
  return fail(std::string(operation) + " " + pathToUTF8(path) + ": " +
              std::error_code(static_cast<int>(code), std::system_category()).message());
}

class WindowsWritableFile final : public WritableFile {
 public:
  WindowsWritableFile(std::filesystem::path path, HANDLE handle)
      : path_(std::move(path)), handle_(handle) {}
  ~WindowsWritableFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }

  const std::filesystem::path& path() const override { return path_; }

  Status write(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      DWORD written = 0;
      if (!WriteFile(handle_, bytes.data(), chunk, &written, nullptr)) {
        return systemError("write", path_, GetLastError());
      }
      bytes.remove_prefix(written);
    }
    return {};
  }

  Status sync() override {
    if (!FlushFileBuffers(handle_)) return systemError("sync", path_, GetLastError());
    return {};
  }

  Status close() override {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(handle)) return systemError("close", path_, GetLastError());
    return {};
  }

 private:
  std::filesystem::path path_;
  HANDLE handle_;
};

}  // namespace

Result<std::unique_ptr<WritableFile>> createUniqueFile(const std::filesystem::path& folder,
                                                       std::string_view prefix,
                                                       std::string_view suffix) {
  for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
    auto candidate = uniqueCandidate(folder, prefix, suffix);
    if (!candidate) return fail(candidate.error());
    const std::filesystem::path& path = *candidate;
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
      return systemError("open", path, code);
    }
    return std::unique_ptr<WritableFile>(new WindowsWritableFile(path, handle));
  }
  return fail(noUniqueName(folder, prefix, suffix));
}

Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return systemError("rename", to, GetLastError());
  }
  return {};
}

Status createFolders(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail("mkdir " + pathToUTF8(folder) + ": " + error.message());
  return {};
}

Status createFolderExclusive(const std::filesystem::path& folder) {
  if (!CreateDirectoryW(folder.c_str(), nullptr)) {
    return systemError("mkdir", folder, GetLastError());
  }
  return {};
}

}  // namespace zarmo::os
