// POSIX implementation of the file operations of os.h.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path.h"
#include "os/os.h"
#include "os/unique_name.h"

namespace zarmo::os {
namespace {

// Carries out file and folder requests with system calls and turns each failure into text made of
// the operation, the path and the system's message. Opened files come back as objects that own
// their descriptor, while the folder functions work on paths. The error code is passed in as a
// value because cleanup calls such as close and unlink may overwrite errno first. To replace a
// file durably, a caller creates a unique file, writes, syncs and closes it, then renames it over
// the target.
std::unexpected<Error> systemError(std::string_view operation, const std::filesystem::path& path,
                                   int code) {
  return fail(std::string(operation) + " " + pathToUTF8(path) + ": " + std::strerror(code));
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::filesystem::path& path() const override { return path_; }

  Status write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return systemError("write", path_, errno);
      }
      // The system may take fewer bytes than offered: if it takes 4 of 10, the next round offers
      // the other 6. Empty input makes no system call.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status sync() override {
    if (::fsync(fd_) != 0) return systemError("sync", path_, errno);
    return {};
  }

  Status close() override {
    int fd = fd_;
    // Cleared before the call, so the destructor can't close the same number again, even after a
    // failed close; by then another thread may have been given it.
    fd_ = -1;
    if (::close(fd) != 0) return systemError("close", path_, errno);
    return {};
  }

 private:
  std::filesystem::path path_;
  int fd_;
};

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixReadableFile() override { ::close(fd_); }

  const std::filesystem::path& path() const override { return path_; }

  Result<std::size_t> read(std::span<char> buffer) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      // Zero means end of file, or an empty buffer. A count below the buffer's size is no sign of
      // the end.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return systemError("read", path_, errno);
    }
  }

  Result<std::uint64_t> size() override {
    struct stat status;
    if (::fstat(fd_, &status) != 0) return systemError("stat", path_, errno);
    return static_cast<std::uint64_t>(status.st_size);
  }

  Status seek(std::uint64_t offset) override {
    // An offset past the end is accepted, and the next read then returns 0.
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return systemError("seek", path_, errno);
    return {};
  }

 private:
  std::filesystem::path path_;
  int fd_;
};

bool isFolder(const std::filesystem::path& path) {
  struct stat status;
  // Follows links, so a link to a folder counts as one. Every failure, not just a missing path,
  // reads as false.
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Makes one folder with 0700, whatever the umask says.
Status makeFolder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0) return systemError("mkdir", folder, errno);
  if (::chmod(folder.c_str(), 0700) != 0) return systemError("chmod", folder, errno);
  return {};
}

}  // namespace

Result<std::unique_ptr<WritableFile>> createUniqueFile(const std::filesystem::path& folder,
                                                       std::string_view prefix,
                                                       std::string_view suffix) {
  for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
    auto candidate = uniqueCandidate(folder, prefix, suffix);
    if (!candidate) return fail(candidate.error());
    const std::filesystem::path& path = *candidate;
    // O_EXCL makes the call fail if the name exists, even as a dangling link, so no existing file
    // is opened. The umask can only narrow 0600, so the file is never wider than that, even before
    // the fchmod.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // Only a taken name is worth another candidate; other errors end the search at once.
      if (errno == EEXIST) continue;
      return systemError("open", path, errno);
    }
    // The umask may have taken bits away; the file gets exactly 0600.
    if (::fchmod(fd, 0600) != 0) {
      int code = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return systemError("chmod", path, code);
    }
    return std::unique_ptr<WritableFile>(new PosixWritableFile(path, fd));
  }
  return fail(noUniqueName(folder, prefix, suffix));
}

Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Replaces an existing target in one step, but fails across file systems. The file's own bytes
  // are not flushed here, so sync() has to come before.
  if (::rename(from.c_str(), to.c_str()) != 0) return systemError("rename", to, errno);
  // The rename itself lives in the folder; flush it too so that it survives a power loss.
  std::filesystem::path folder = to.parent_path().empty() ? "." : to.parent_path();
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on an error no longer means that the old file is still there: the rename has already
  // happened.
  if (fd < 0) return systemError("open", folder, errno);
  int result = ::fsync(fd);
  int code = errno;
  ::close(fd);
  if (result != 0) return systemError("sync", folder, code);
  return {};
}

Status removeFile(const std::filesystem::path& path) {
  // A file already gone counts as removed, so repeating the call does no harm.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemError("remove", path, errno);
  return {};
}

Result<std::unique_ptr<ReadableFile>> openRegularFile(const std::filesystem::path& path,
                                                      Links links) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  // This covers the last part of the path only; links among its parent folders are still followed.
  if (links == Links::refuse) flags |= O_NOFOLLOW;  // a link fails with ELOOP
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // A missing file is a success holding a null pointer, so callers must test the pointer as well
    // as the result.
    if (errno == ENOENT) return std::unique_ptr<ReadableFile>();
    return systemError("open", path, errno);
  }
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    int code = errno;
    ::close(fd);
    return systemError("stat", path, code);
  }
  // Checked on the open descriptor rather than the path, so the file judged is the one that will
  // be read.
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return fail("open " + pathToUTF8(path) + ": not a regular file");
  }
  return std::unique_ptr<ReadableFile>(new PosixReadableFile(path, fd));
}

Result<bool> isSymbolicLink(const std::filesystem::path& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return false;
    return systemError("lstat", path, errno);
  }
  return S_ISLNK(status.st_mode);
}

Result<std::vector<FolderEntry>> listFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return systemError("open", folder, errno);
  // On success the stream owns the descriptor and closedir closes it; only the failure branch
  // closes it directly.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int code = errno;
    ::close(fd);
    return systemError("opendir", folder, code);
  }
  std::vector<FolderEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is reset before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status;
    if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      int code = errno;
      ::closedir(dir);
      return systemError("lstat", folder / name, code);
    }
    auto kind = S_ISLNK(status.st_mode)   ? FolderEntry::Kind::Link
                : S_ISDIR(status.st_mode) ? FolderEntry::Kind::Folder
                                          : FolderEntry::Kind::Other;
    entries.push_back({std::move(name), kind});
  }
  int code = errno;
  ::closedir(dir);
  if (code != 0) return systemError("readdir", folder, code);
  return entries;
}

Result<FolderAccess> folderAccess(const std::filesystem::path& folder) {
  struct stat status;
  if (::lstat(folder.c_str(), &status) != 0) return systemError("lstat", folder, errno);
  FolderAccess access;
  access.isLink = S_ISLNK(status.st_mode);
  access.ownedByUser = status.st_uid == ::geteuid();
  // Mode 0775 gives true through the group bit, 0755 gives false. For a link these are the link's
  // own bits, 0777 on Linux, so isLink needs looking at first.
  access.othersMayWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return access;
}

Result<bool> folderWritable(const std::filesystem::path& folder) {
  // Adding an entry to a folder takes both write and search permission.
  if (::access(folder.c_str(), W_OK | X_OK) == 0) return true;
  if (errno == EACCES || errno == EROFS) return false;
  return systemError("access", folder, errno);
}

Status createFolders(const std::filesystem::path& folder) {
  std::filesystem::path current;
  for (const auto& part : folder) {
    // For /a/b this goes through /, /a and /a/b. Folders that exist keep their mode; only new ones
    // get 0700.
    current /= part;
    if (current == current.root_path() || isFolder(current)) continue;
    if (auto status = makeFolder(current); !status) {
      if (isFolder(current)) continue;  // made meanwhile by someone else
      return status;
    }
  }
  return {};
}

// Unlike createFolders, this fails if the folder exists or its parent is missing.
Status createFolderExclusive(const std::filesystem::path& folder) { return makeFolder(folder); }

}  // namespace zarmo::os
