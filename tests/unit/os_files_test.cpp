// The OS layer's reads of files that others control, its link query and its folder facts, on real
// files, FIFOs and devices.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "os/os.h"
#include "support/temp_dir.h"

namespace zarmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// Reads the file on another thread. A read that blocks fails the test; a writer then opens the
// FIFO so that the stuck reader gets its end of file and the test can finish.
Result<std::optional<std::string>> readWithin(const fs::path& path, std::size_t maxBytes) {
  auto read = std::async(std::launch::async, [&] { return os::readFileIfPresent(path, maxBytes); });
  if (read.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "reading " << path << " blocked";
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return read.get();
}

TEST(ReadFile, RegularFilesUpToTheBound) {
  TempDir dir;
  fs::path file = dir.write("f", "12345");
  EXPECT_EQ(os::readFileIfPresent(file, 5).value(), "12345");
  auto longer = os::readFileIfPresent(file, 4);
  ASSERT_FALSE(longer);
  EXPECT_NE(longer.error().message.find("larger than 4 bytes"), std::string::npos);
  EXPECT_EQ(os::readFileIfPresent(dir.path() / "missing", 5).value(), std::nullopt);
  EXPECT_FALSE(os::readFile(dir.path() / "missing", 5));
  EXPECT_EQ(os::readFileIfPresent(dir.write("empty", ""), 0).value(), "");
}

TEST(ReadFile, AnythingButARegularFileFailsAtOnce) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir.path() / "zero";
  fs::create_symlink("/dev/zero", zero);
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);

  for (const fs::path& path : {fifo, zero, folder}) {
    auto read = readWithin(path, 1 << 20);
    ASSERT_FALSE(read) << path;
    EXPECT_NE(read.error().message.find(path.string()), std::string::npos) << read.error().message;
  }
}

TEST(LinkQuery, SeesLinksWithoutFollowingThem) {
  TempDir dir;
  fs::path file = dir.write("file", "x");
  fs::create_symlink(file, dir.path() / "link");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  fs::create_directory_symlink(dir.path(), dir.path() / "folder-link");

  EXPECT_EQ(os::isSymbolicLink(file).value(), false);
  EXPECT_EQ(os::isSymbolicLink(dir.path() / "missing").value(), false);
  EXPECT_EQ(os::isSymbolicLink(dir.path() / "link").value(), true);
  EXPECT_EQ(os::isSymbolicLink(dir.path() / "dangling").value(), true);
  EXPECT_EQ(os::isSymbolicLink(dir.path() / "folder-link").value(), true);

  fs::create_directory(dir.path() / "sub");
  auto entries = os::listFolder(dir.path()).value();
  std::map<std::string, os::FolderEntry::Kind> kinds;
  for (const auto& entry : entries) kinds[entry.name] = entry.kind;
  using Kind = os::FolderEntry::Kind;
  EXPECT_EQ(kinds, (std::map<std::string, Kind>{{"file", Kind::Other},
                                                 {"link", Kind::Link},
                                                 {"dangling", Kind::Link},
                                                 {"folder-link", Kind::Link},
                                                 {"sub", Kind::Folder}}));
  EXPECT_FALSE(os::listFolder(dir.path() / "missing"));
  EXPECT_FALSE(os::listFolder(dir.path() / "folder-link"));  // a linked folder is not listed
}

TEST(FolderAccess, OwnerAndWritersAreSeen) {
  TempDir dir;
  const fs::path folder = dir.path() / "f";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  auto own = os::folderAccess(folder).value();
  EXPECT_TRUE(own.ownedByUser);
  EXPECT_FALSE(own.othersMayWrite);
  EXPECT_FALSE(own.isLink);

  for (mode_t mode : {0770, 0702, 0777}) {
    ::chmod(folder.c_str(), mode);
    EXPECT_TRUE(os::folderAccess(folder).value().othersMayWrite) << std::oct << mode;
  }
  ::chmod(folder.c_str(), 0755);
  EXPECT_FALSE(os::folderAccess(folder).value().othersMayWrite);

  fs::create_directory_symlink(folder, dir.path() / "link");
  EXPECT_TRUE(os::folderAccess(dir.path() / "link").value().isLink);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(os::folderAccess(folder).value().ownedByUser);
  }
}

TEST(RemoveFile, AMissingFileCountsAsRemoved) {
  TempDir dir;
  fs::path file = dir.write("f", "x");
  EXPECT_TRUE(os::removeFile(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(os::removeFile(file));
  fs::create_directory(dir.path() / "folder");
  EXPECT_FALSE(os::removeFile(dir.path() / "folder"));
}

}  // namespace
}  // namespace zarmo
