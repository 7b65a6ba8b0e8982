// The config writer against real files in a temporary Codex home folder.
#include "connection/config_writer.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "connection/backup.h"
#include "job/request.h"
#include "os/sha256.h"
#include "support/temp_dir.h"

namespace zarmo {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;

Request connection(std::string reasoning = "high") {
  Request request;
  request.providerName = "Pellumo";
  request.baseURL = "https://api.example.com/v1/";
  request.model = "gpt-5";
  request.key = "sk-it's";
  request.reasoning = std::move(reasoning);
  request.configure = true;
  return request;
}

unsigned modeOf(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 0777;
}

struct Home {
  TempDir dir;
  std::string home = (dir.path() / "codex").string();
  fs::path config = fs::path(home) / "config.toml";
  fs::path root = fs::path(home) / "zarmo-installer-backups";

  fs::path writeConfigText(const std::string& text) const { return dir.write("codex/config.toml", text); }
  toml::table written() const { return toml::parse(readFile(config)); }
  std::vector<fs::path> backups() const {
    std::vector<fs::path> folders;
    if (fs::exists(root)) {
      for (const auto& entry : fs::directory_iterator(root)) folders.push_back(entry.path());
    }
    return folders;
  }
  Snapshot manifest(const std::string& backup) const {
    return *decodeSnapshot(readFile(fs::path(backup) / "manifest.json"));
  }
};

TEST(WriteConfig, NewFileInMissingHomeFolder) {
  Home h;
  ConfigWriteResult result = writeConfig(h.home, connection());
  ASSERT_TRUE(result.status) << result.status.error().message;
  EXPECT_EQ(readFile(h.config),
            "model = 'gpt-5'\n"
            "model_provider = 'zarmo_installer'\n"
            "model_reasoning_effort = 'high'\n"
            "\n"
            "[model_providers]\n"
            "[model_providers.zarmo_installer]\n"
            "base_url = 'https://api.example.com/v1'\n"
            "experimental_bearer_token = \"sk-it's\"\n"
            "name = 'Pellumo'\n"
            "supports_websockets = false\n"
            "wire_api = 'responses'\n");

  ASSERT_EQ(h.backups().size(), 1u);
  std::string name = h.backups()[0].filename().string();
  EXPECT_EQ(result.backup, h.backups()[0].string());
  EXPECT_EQ(name.size(), 26u);
  EXPECT_EQ(name[8], 'T');
  EXPECT_EQ(name[15], '.');
  EXPECT_EQ(name.back(), 'Z');

  Snapshot snapshot = h.manifest(result.backup);
  EXPECT_EQ(snapshot.version, 2);
  EXPECT_EQ(snapshot.directory, h.home);
  EXPECT_EQ(snapshot.state, "applied");
  ASSERT_EQ(snapshot.files.size(), 1u);
  EXPECT_FALSE(snapshot.files[0].existed);
  EXPECT_EQ(snapshot.files[0].originalHash, "");
  EXPECT_EQ(snapshot.files[0].installedHash, digest(readFile(h.config)));
  EXPECT_FALSE(fs::exists(fs::path(result.backup) / "config.toml"));

  // Folders 0700, files 0600, and no temporary file anywhere.
  for (const fs::path& folder : {fs::path(h.home), h.root, fs::path(result.backup)}) {
    EXPECT_EQ(modeOf(folder), 0700u) << folder;
  }
  EXPECT_EQ(modeOf(h.config), 0600u);
  EXPECT_EQ(modeOf(fs::path(result.backup) / "manifest.json"), 0600u);
  for (const auto& entry : fs::recursive_directory_iterator(h.home)) {
    EXPECT_EQ(entry.path().filename().string().rfind(".zarmo-write-", 0), std::string::npos);
  }

  // Restoring a backup of a file that did not exist removes the file again.
  ASSERT_TRUE(restoreLatest(h.home).status);
  EXPECT_FALSE(fs::exists(h.config));
}

TEST(WriteConfig, KeepsOtherValuesAndRestoreBringsBackTheOriginalBytes) {
  Home h;
  const std::string original =
      "# my settings\n"
      "zeta = 0xff  # hexadecimal\n"
      "alpha = \"\"\"\nline one\nline two\"\"\"\n"
      "forced_login_method = \"api\"\n"
      "profile = \"work\"\n"
      "point = { y = 2, x = 1 }\n"
      "model_reasoning_effort = \"low\"\n"
      "[profiles.work]\nmodel = \"old\"\nmodel_reasoning_effort = \"low\"\n"
      "[profiles.home]\nmodel = \"untouched\"\n"
      "[model_providers.zed]\nname = \"Z\"\n"
      "[model_providers.zarmo_installer]\nname = \"old\"\nextra = 1\n"
      "[model_providers.acme]\nname = \"A\"\n";
  h.writeConfigText(original);
  ConfigWriteResult result = writeConfig(h.home, connection(""));
  ASSERT_TRUE(result.status) << result.status.error().message;

  std::string text = readFile(h.config);
  EXPECT_EQ(text.find('#'), std::string::npos);
  EXPECT_NE(text.find("alpha = \"line one\\nline two\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("zeta = 255\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[point]\nx = 1\ny = 2\n"), std::string::npos) << text;
  EXPECT_LT(text.find("[model_providers.acme]"), text.find("[model_providers.zarmo_installer]"));
  EXPECT_LT(text.find("[model_providers.zarmo_installer]"), text.find("[model_providers.zed]"));

  toml::table doc = h.written();
  EXPECT_EQ(doc["forced_login_method"].value_or(""), std::string("api"));
  EXPECT_FALSE(doc.contains("model_reasoning_effort"));
  EXPECT_EQ(doc["profiles"]["work"]["model"].value_or(""), std::string("gpt-5"));
  EXPECT_EQ(doc["profiles"]["work"]["model_provider"].value_or(""), std::string("zarmo_installer"));
  EXPECT_FALSE(doc["profiles"]["work"].as_table()->contains("model_reasoning_effort"));
  EXPECT_EQ(doc["profiles"]["home"]["model"].value_or(""), std::string("untouched"));
  EXPECT_EQ(doc["model_providers"]["zed"]["name"].value_or(""), std::string("Z"));
  EXPECT_EQ(doc["model_providers"]["zarmo_installer"].as_table()->size(), 5u);

  Snapshot snapshot = h.manifest(result.backup);
  EXPECT_TRUE(snapshot.files[0].existed);
  EXPECT_EQ(snapshot.files[0].originalHash, digest(original));
  EXPECT_EQ(readFile(fs::path(result.backup) / "config.toml"), original);

  RestoreOutcome restored = restoreLatest(h.home);
  ASSERT_TRUE(restored.status) << restored.status.error().message;
  EXPECT_EQ(restored.folder, result.backup);
  EXPECT_EQ(readFile(h.config), original);
  EXPECT_EQ(h.manifest(result.backup).state, "restored");
}

// Today's Codex refuses to start with a top-level `profile` key of any value, so it goes; a
// profile table it names still gets the connection, for older Codex, and other tables stay.
TEST(WriteConfig, ProfileAndProviderShapes) {
  struct Case {
    const char* old;
    const char* check;  // a line the result must hold
    bool legacyProfile;
  };
  const std::vector<Case> cases = {
      {"profile = 'work'\n[profiles.work]\nmodel = 'old'\n",
       "[profiles.work]\nmodel = 'gpt-5'\nmodel_provider = 'zarmo_installer'\nmodel_reasoning_effort = 'high'\n",
       true},
      {"profile = 'work'\n[profiles.home]\nmodel = 'keep'\n", "[profiles.home]\nmodel = 'keep'\n", true},
      {"profile = 'work'\nprofiles = 1\n", "\nprofiles = 1\n", true},
      {"profile = 'work'\n[profiles]\nwork = 1\n", "[profiles]\nwork = 1\n", true},
      {"profile = ''\n[profiles.a]\nmodel = 'keep'\n", "[profiles.a]\nmodel = 'keep'\n", true},
      {"profile = 3\n[profiles.a]\nmodel = 'keep'\n", "[profiles.a]\nmodel = 'keep'\n", true},
      {"[profiles.a]\nmodel = 'keep'\n", "[profiles.a]\nmodel = 'keep'\n", false},
      {"model_providers = 'text'\n", "[model_providers]\n[model_providers.zarmo_installer]\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old);
    Home h;
    h.writeConfigText(c.old);
    ConfigWriteResult result = writeConfig(h.home, connection());
    ASSERT_TRUE(result.status) << result.status.error().message;
    EXPECT_EQ(result.changes.legacyProfileRemoved, c.legacyProfile);
    EXPECT_NE(readFile(h.config).find(c.check), std::string::npos) << readFile(h.config);
    EXPECT_FALSE(h.written().contains("profile")) << readFile(h.config);
    EXPECT_EQ(readFile(fs::path(result.backup) / "config.toml"), c.old);
  }
}

// Refusals before any file is touched: the old file stays and no backup folder is made.
TEST(WriteConfig, RefusalsTouchNothing) {
  struct Case {
    const char* old;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"forced_login_method = 'chatgpt'\n",
       "现有配置强制使用 ChatGPT 登录，请先确认并解除 forced_login_method 限制"},
      {"a = 1\na = 2\n", "现有 config.toml 无法解析，已停止写入；请先修复原配置"},
      {"[t]\n[t]\n", "现有 config.toml 无法解析，已停止写入；请先修复原配置"},
      {"a = \n", "现有 config.toml 无法解析，已停止写入；请先修复原配置"},
      {"a = '\xff'\n", "现有 config.toml 无法解析，已停止写入；请先修复原配置"},
      // A non-ASCII letter where the reader looks for white space (the asan preset's UBSan
      // checks that the reader stays within defined behaviour here).
      {"a = -0\xca\x9e\n", "现有 config.toml 无法解析，已停止写入；请先修复原配置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old);
    Home h;
    h.writeConfigText(c.old);
    ConfigWriteResult result = writeConfig(h.home, connection());
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error().message, c.message);
    EXPECT_EQ(result.backup, "");
    EXPECT_EQ(readFile(h.config), c.old);
    EXPECT_FALSE(fs::exists(h.root));
  }

  Home invalid;
  Request request = connection();
  request.baseURL = "ftp://x";
  ConfigWriteResult result = writeConfig(invalid.home, request);
  EXPECT_FALSE(result.status);
  EXPECT_FALSE(fs::exists(invalid.home));
}

TEST(WriteConfig, UnreadableConfigIsReported) {
  Home h;
  fs::create_directories(h.config);  // a folder where the file should be
  ConfigWriteResult result = writeConfig(h.home, connection());
  ASSERT_FALSE(result.status);
  EXPECT_EQ(result.status.error().message, "无法读取现有 config.toml");
}

TEST(WriteConfig, SymbolicLinkIsRefusedAndLeavesAnEmptyBackupFolder) {
  Home h;
  fs::path target = h.dir.write("real.toml", "model = 'mine'\n");
  fs::create_directories(h.home);
  fs::create_symlink(target, h.config);

  ConfigWriteResult result = writeConfig(h.home, connection());
  ASSERT_FALSE(result.status);
  EXPECT_EQ(result.status.error().message, "检测到配置文件是符号链接，请手动处理，原文件未更改");
  EXPECT_EQ(result.backup, "");
  EXPECT_TRUE(fs::is_symlink(h.config));
  EXPECT_EQ(readFile(target), "model = 'mine'\n");
  ASSERT_EQ(h.backups().size(), 1u);
  EXPECT_TRUE(fs::is_empty(h.backups()[0]));
  EXPECT_EQ(restoreLatest(h.home).status.error().message, "备份清单无法读取");
}

TEST(WriteConfig, EveryWriteGetsItsOwnBackupFolderInTimeOrder) {
  Home h;
  std::vector<std::string> backups;
  for (int i = 0; i < 3; ++i) {
    ConfigWriteResult result = writeConfig(h.home, connection());
    ASSERT_TRUE(result.status);
    backups.push_back(result.backup);
  }
  EXPECT_LT(backups[0], backups[1]);
  EXPECT_LT(backups[1], backups[2]);
  // The restore takes the newest, which brings back the second write's text.
  std::string second = readFile(fs::path(backups[2]) / "config.toml");
  ASSERT_TRUE(restoreLatest(h.home).status);
  EXPECT_EQ(readFile(h.config), second);
}

TEST(WriteConfig, ABackupRootOthersMayWriteIsClosedAndAForeignOneRefused) {
  // Ours but open to everyone: closed to 0700, then used.
  {
    Home h;
    fs::create_directories(h.root);
    ::chmod(h.root.c_str(), 0777);
    ASSERT_TRUE(writeConfig(h.home, connection()).status);
    EXPECT_EQ(modeOf(h.root), 0700u);
  }
  struct Case {
    const char* name;
    std::function<void(const Home&)> plant;
  };
  const std::vector<Case> cases = {
      {"a link to a folder", [](const Home& h) {
         fs::create_directories(h.dir.path() / "elsewhere");
         fs::create_directory_symlink(h.dir.path() / "elsewhere", h.root);
       }},
      {"another user's folder", [](const Home& h) {
         fs::create_directories(h.root);
         ASSERT_EQ(::chown(h.root.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's folder" && ::geteuid() != 0) continue;
    Home h;
    h.writeConfigText("model = 'mine'\n");
    c.plant(h);
    ConfigWriteResult result = writeConfig(h.home, connection());
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error().message, kForeignBackupRoot);
    EXPECT_EQ(result.backup, "");
    EXPECT_EQ(readFile(h.config), "model = 'mine'\n");
    EXPECT_TRUE(fs::is_empty(h.root));
    EXPECT_EQ(restoreLatest(h.home).status.error().message, kForeignBackupRoot);
  }
}

TEST(WriteConfig, AFolderPlantedByAnotherUserIsNeverRestored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  Home h;
  h.writeConfigText("model = 'mine'\n");
  ASSERT_TRUE(writeConfig(h.home, connection()).status);
  const std::string written = readFile(h.config);
  const fs::path planted = h.root / "20990101T000000.000000000Z";
  fs::create_directories(planted);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  RestoreOutcome outcome = restoreLatest(h.home);
  ASSERT_FALSE(outcome.status);
  EXPECT_EQ(outcome.status.error().message, kForeignBackupRoot);
  EXPECT_EQ(readFile(h.config), written);
}

// A rename onto config.toml that keeps failing, as on Windows while another program holds the
// file (here the file is made immutable): config.toml still holds its original bytes, so the
// roll-back renames nothing, marks the backup restored and reports the write's own failure.
TEST(WriteConfig, RollBackOfAnUntouchedConfigNeedsNoRename) {
  Home h;
  const std::string original = "# mine\nmodel = 'old'\n";
  h.writeConfigText(original);
  // The immutable flag is set through the ioctl itself, so no chattr program is needed; a file
  // system without the flag (tmpfs, overlayfs) or a user without CAP_LINUX_IMMUTABLE cannot stage
  // this failure, which says nothing about the writer.
  const int fd = ::open(h.config.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto setImmutable = [fd](bool on) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return errno;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 ? 0 : errno;
  };
  if (const int error = setImmutable(true); error != 0) {
    ::close(fd);
    GTEST_SKIP() << "cannot make a file immutable here (" << std::strerror(error)
                 << "); needs root on a file system with the immutable attribute";
  }
  ConfigWriteResult result = writeConfig(h.home, connection());
  EXPECT_EQ(setImmutable(false), 0);
  ::close(fd);

  ASSERT_FALSE(result.status);
  EXPECT_EQ(result.status.error().message, "写入失败，已自动恢复原配置");
  EXPECT_EQ(readFile(h.config), original);
  EXPECT_EQ(h.manifest(result.backup).state, "restored");
  for (const auto& entry : fs::directory_iterator(h.home)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".zarmo-write-")) << entry.path();
  }
}

}  // namespace
}  // namespace zarmo
