// Windows implementation of the file operations of os.h. Permission bits do not exist here: a file
// made by createUniqueFile is created with the owner-only access list that icacls.exe gives the
// folders (restrictToCurrentUser), protected from the folder's inheritable entries, and keeps it
// when MoveFileExW renames it into place.
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/path.h"
#include "os/os.h"
#include "os/unique_name.h"
#include "os/windows/system_error.h"
#include "os/windows/win32_path.h"

namespace zarmo::os {
namespace {

std::unexpected<Error> systemError(std::string_view operation, const std::filesystem::path& path,
                                   DWORD code) {
  return fail(std::string(operation) + " " + pathToUTF8(path) + ": " + systemErrorText(code));
}

bool isMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The errors another process causes while it briefly holds a file open without delete sharing.
bool isBusy(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
         code == ERROR_LOCK_VIOLATION;
}

// Runs a rename or removal (returning 0 or a Win32 error) and retries it while the file is busy,
// waiting 10 ms, 20 ms, ... up to 250 ms between tries, for about kBusyRetryBudget in all.
template <class Attempt>
DWORD retryWhileBusy(Attempt attempt) {
  using namespace std::chrono;
  const auto giveUp = steady_clock::now() + kBusyRetryBudget;
  milliseconds pause{10};
  for (;;) {
    DWORD code = attempt();
    if (code == ERROR_SUCCESS || !isBusy(code) || steady_clock::now() + pause > giveUp) return code;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds{250});
  }
}

// A reparse point that stands for another name: symbolic links and junctions. Wine reports links
// to folders with the attribute but no tag; a tag of zero is never a real one, so it counts too.
bool isNameLink(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag == 0 || IsReparseTagNameSurrogate(tag));
}

class WindowsReadableFile final : public ReadableFile {
 public:
  WindowsReadableFile(std::filesystem::path path, HANDLE handle)
      : path_(std::move(path)), handle_(handle) {}
  ~WindowsReadableFile() override { CloseHandle(handle_); }

  const std::filesystem::path& path() const override { return path_; }

  Result<std::size_t> read(std::span<char> buffer) override {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    DWORD count = 0;
    if (!ReadFile(handle_, buffer.data(), want, &count, nullptr)) {
      return systemError("read", path_, GetLastError());
    }
    return static_cast<std::size_t>(count);
  }

  Result<std::uint64_t> size() override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_, &size)) return systemError("stat", path_, GetLastError());
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  Status seek(std::uint64_t offset) override {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) return systemError("seek", path_, GetLastError());
    return {};
  }

 private:
  std::filesystem::path path_;
  HANDLE handle_;
};

HANDLE openForReading(const std::filesystem::path& path, DWORD flags) {
  return CreateFileW(win32Path(path).c_str(), GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

bool sameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first, second;
  return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

// Opens the file itself, never what a link names: FILE_FLAG_OPEN_REPARSE_POINT opens a reparse
// point as it is, and its tag tells a link (refused) from other reparse points such as cloud
// placeholders, whose data only the normal open reads; that second open must reach the same file.
// Wine opens a Linux link's target even with the flag, so its name is looked at too. Gives
// INVALID_HANDLE_VALUE, with GetLastError() set, when the open itself fails.
Result<HANDLE> openWithoutFollowing(const std::filesystem::path& path) {
  const auto refused = [&path] { return fail("open " + pathToUTF8(path) + ": a symbolic link"); };
  HANDLE handle = openForReading(path, FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    DWORD code = GetLastError();
    CloseHandle(handle);
    return systemError("stat", path, code);
  }
  if (isNameLink(tag.FileAttributes, tag.ReparseTag)) {
    CloseHandle(handle);
    return refused();
  }
  if (auto link = isSymbolicLink(path); !link || *link) {
    CloseHandle(handle);
    return link ? refused() : fail(link.error());
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return handle;
  HANDLE data = openForReading(path, 0);
  if (data == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    CloseHandle(handle);
    return systemError("open", path, code);
  }
  bool same = sameFile(handle, data);
  CloseHandle(handle);
  if (same) return data;
  CloseHandle(data);
  return refused();
}

struct LocalMemory {
  void* pointer = nullptr;
  ~LocalMemory() {
    if (pointer) LocalFree(pointer);
  }
};

// The current user's SID and the token's default owner (an elevated administrator's new files
// belong to the Administrators group).
struct TokenIdentity {
  std::vector<char> user;
  std::vector<char> owner;
};

Result<TokenIdentity> tokenIdentity() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(lastErrorText());
  auto query = [token](TOKEN_INFORMATION_CLASS kind) -> Result<std::vector<char>> {
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<char> buffer(size);
    if (size == 0 || !GetTokenInformation(token, kind, buffer.data(), size, &size)) {
      return fail(lastErrorText());
    }
    return buffer;
  };
  auto user = query(TokenUser);
  auto owner = query(TokenOwner);
  CloseHandle(token);
  if (!user) return fail(user.error());
  if (!owner) return fail(owner.error());
  return TokenIdentity{std::move(*user), std::move(*owner)};
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// Rights that let an account put, replace or remove entries in a folder, or take it over.
constexpr DWORD kWriteRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                               FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | DELETE | WRITE_DAC |
                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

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

// A security descriptor whose access list lets in only the current user and the local system and
// takes nothing from the folder: the access restrictToCurrentUser gives a file, here in force from
// the moment the file is created.
class OwnerOnlySecurity {
 public:
  static Result<std::unique_ptr<OwnerOnlySecurity>> make() {
    auto identity = tokenIdentity();
    if (!identity) return fail(identity.error());
    auto made = std::unique_ptr<OwnerOnlySecurity>(new OwnerOnlySecurity(std::move(identity->user)));
    if (auto status = made->build(); !status) return fail(status.error());
    return made;
  }

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  explicit OwnerOnlySecurity(std::vector<char> user) : user_(std::move(user)) {}

  Status build() {
    PSID user = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    DWORD systemSize = SECURITY_MAX_SID_SIZE;
    system_.resize(systemSize);
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_.data(), &systemSize)) {
      return fail(lastErrorText());
    }
    DWORD aclSize = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                    GetLengthSid(user) + GetLengthSid(system_.data());
    acl_.resize(aclSize);
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, system_.data()) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        // Protected: the folder's inheritable entries are not merged in.
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return fail(lastErrorText());
    }
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    return {};
  }

  std::vector<char> user_;  // TOKEN_USER
  std::vector<char> system_;
  std::vector<char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

Result<std::unique_ptr<WritableFile>> createUniqueFile(const std::filesystem::path& folder,
                                                       std::string_view prefix,
                                                       std::string_view suffix) {
  auto security = OwnerOnlySecurity::make();
  if (!security) return fail("open " + pathToUTF8(folder) + ": " + security.error().message);
  for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
    auto candidate = uniqueCandidate(folder, prefix, suffix);
    if (!candidate) return fail(candidate.error());
    const std::filesystem::path& path = *candidate;
    HANDLE handle = CreateFileW(win32Path(path).c_str(), GENERIC_WRITE, 0, (*security)->attributes(),
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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
  DWORD code = retryWhileBusy([&]() -> DWORD {
    return MoveFileExW(win32Path(from).c_str(), win32Path(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? ERROR_SUCCESS
               : GetLastError();
  });
  if (code != ERROR_SUCCESS) return systemError("rename", to, code);
  return {};
}

Status removeFile(const std::filesystem::path& path) {
  DWORD code = retryWhileBusy([&]() -> DWORD {
    return DeleteFileW(win32Path(path).c_str()) ? ERROR_SUCCESS : GetLastError();
  });
  if (code != ERROR_SUCCESS && !isMissing(code)) return systemError("remove", path, code);
  return {};
}

Result<std::unique_ptr<ReadableFile>> openRegularFile(const std::filesystem::path& path,
                                                      Links links) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (links == Links::refuse) {
    auto opened = openWithoutFollowing(path);
    if (!opened) return fail(opened.error());
    handle = *opened;
  } else {
    handle = openForReading(path, 0);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (isMissing(code)) return std::unique_ptr<ReadableFile>();
    return systemError("open", path, code);
  }
  // A named pipe or a device also opens here; only a disk file that is no folder is read.
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(handle);
    return fail("open " + pathToUTF8(path) + ": not a regular file");
  }
  return std::unique_ptr<ReadableFile>(new WindowsReadableFile(path, handle));
}

Result<bool> isSymbolicLink(const std::filesystem::path& path) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(win32Path(path).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (isMissing(code)) return false;
    return systemError("stat", path, code);
  }
  FindClose(search);
  return isNameLink(found.dwFileAttributes, found.dwReserved0);
}

Result<std::vector<FolderEntry>> listFolder(const std::filesystem::path& folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(win32Path(folder / L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return systemError("open", folder, GetLastError());
  std::vector<FolderEntry> entries;
  do {
    std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    auto kind = isNameLink(found.dwFileAttributes, found.dwReserved0)
                    ? FolderEntry::Kind::Link
                : (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FolderEntry::Kind::Folder
                                                                      : FolderEntry::Kind::Other;
    entries.push_back({pathToUTF8(std::filesystem::path(name)), kind});
  } while (FindNextFileW(search, &found));
  DWORD code = GetLastError();
  FindClose(search);
  if (code != ERROR_NO_MORE_FILES) return systemError("readdir", folder, code);
  return entries;
}

// Opening the folder for adding entries checks the access list as a real write would; the open
// handle changes nothing. FILE_FLAG_BACKUP_SEMANTICS, which a folder handle needs, skips that check
// only for a process whose backup and restore privileges are enabled, which this one never does.
Result<bool> folderWritable(const std::filesystem::path& folder) {
  HANDLE handle = CreateFileW(win32Path(folder).c_str(), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED) return false;
    return systemError("open", folder, code);
  }
  CloseHandle(handle);
  return true;
}

Result<FolderAccess> folderAccess(const std::filesystem::path& folder) {
  FolderAccess access;
  auto link = isSymbolicLink(folder);
  if (!link) return fail(link.error());
  if (*link) {
    access.isLink = true;
    return access;
  }
  auto identity = tokenIdentity();
  if (!identity) return fail(identity.error());
  PSID user = reinterpret_cast<TOKEN_USER*>(identity->user.data())->User.Sid;
  PSID defaultOwner = reinterpret_cast<TOKEN_OWNER*>(identity->owner.data())->Owner;

  PSID owner = nullptr;
  PACL dacl = nullptr;
  LocalMemory descriptor;
  DWORD code = GetNamedSecurityInfoW(win32Path(folder).c_str(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, &descriptor.pointer);
  if (code != ERROR_SUCCESS) return systemError("stat", folder, code);
  access.ownedByUser = owner != nullptr && (EqualSid(owner, user) || EqualSid(owner, defaultOwner));
  if (dacl == nullptr) {  // no access list at all: everyone may do everything
    access.othersMayWrite = true;
    return access;
  }
  for (DWORD i = 0; i < dacl->AceCount && !access.othersMayWrite; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) return systemError("stat", folder, GetLastError());
    auto* header = static_cast<ACE_HEADER*>(raw);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
      continue;
    }
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    PSID sid = &ace->SidStart;
    bool trusted = EqualSid(sid, user) || EqualSid(sid, defaultOwner) ||
                   isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid);
    if (!trusted && (ace->Mask & kWriteRights) != 0) access.othersMayWrite = true;
  }
  return access;
}

namespace {

bool isFolder(const std::filesystem::path& path) {
  DWORD attributes = GetFileAttributesW(win32Path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// CreateDirectoryW rather than std::filesystem, whose errors arrive as C library numbers.
Status createFolders(const std::filesystem::path& folder) {
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    if (current == current.root_path() || isFolder(current)) continue;
    if (!CreateDirectoryW(win32Path(current).c_str(), nullptr)) {
      DWORD code = GetLastError();
      if (isFolder(current)) continue;  // made meanwhile by someone else
      return systemError("mkdir", current, code);
    }
  }
  return {};
}

Status createFolderExclusive(const std::filesystem::path& folder) {
  if (!CreateDirectoryW(win32Path(folder).c_str(), nullptr)) {
    return systemError("mkdir", folder, GetLastError());
  }
  return {};
}

}  // namespace zarmo::os
