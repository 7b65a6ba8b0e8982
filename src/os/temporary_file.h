// A file made by createUniqueFile that is closed and removed on every way out unless it was
// renamed into place. Closing comes first: Windows refuses to remove a file that is still open
// without delete sharing, which would leave the bytes behind.
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"
#include "os/os.h"

namespace zarmo::os {

class TemporaryFile {
 public:
  explicit TemporaryFile(std::unique_ptr<WritableFile> file) : file_(std::move(file)) {}
  ~TemporaryFile() {
    if (file_ == nullptr) return;
    std::filesystem::path path = file_->path();
    file_.reset();  // closes it, if the caller has not
    (void)removeFile(path);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  WritableFile& operator*() const { return *file_; }
  WritableFile* operator->() const { return file_.get(); }

  // Renames the (closed) file over the destination; nothing is removed afterwards.
  Status renameTo(const std::filesystem::path& destination) {
    if (auto renamed = replaceFile(file_->path(), destination); !renamed) return renamed;
    file_.reset();
    return {};
  }

 private:
  std::unique_ptr<WritableFile> file_;
};

}  // namespace zarmo::os
