// The walk back to the original configuration and the restore of a chosen backup, over backup
// folders made by real config writes in a temporary Codex home folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "connection/backup.h"
#include "connection/backup_history.h"
#include "connection/config_writer.h"
#include "job/request.h"
#include "support/temp_dir.h"

namespace zarmo {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;

Request connectionFor(const std::string& model) {
  Request request;
  request.providerName = "Pellumo";
  request.baseURL = "https://api.example.com/v1";
  request.model = model;
  request.key = "sk-walk-0123456789";
  request.reasoning = "high";
  return request;
}

struct Home {
  TempDir dir;
  std::string home = (dir.path() / "codex").string();
  fs::path config = fs::path(home) / "config.toml";
  fs::path root = fs::path(home) / "zarmo-installer-backups";

  // Runs `count` installs and returns their backup folders, oldest first.
  std::vector<fs::path> install(int count) const {
    std::vector<fs::path> folders;
    for (int i = 0; i < count; ++i) {
      ConfigWriteResult result = writeConfig(home, connectionFor("model-" + std::to_string(i)));
      EXPECT_TRUE(result.status) << result.status.error().message;
      folders.emplace_back(result.backup);
    }
    return folders;
  }
  std::optional<std::string> configText() const {
    if (!fs::exists(config)) return std::nullopt;
    return readFile(config);
  }
  std::string state(const fs::path& folder) const {
    return decodeSnapshot(readFile(folder / "manifest.json"))->state;
  }
};

TEST(RestoreOriginal, TwoOrThreeInstallsWalkBackToTheOriginalBytesOrToNoFile) {
  struct Case {
    const char* name;
    std::optional<std::string> original;  // nullopt: no config.toml before the first install
    int installs;
  };
  const std::string withComments = "# mine\r\nmodel = 'old'   # keep\r\n[profiles.a]\nx = { y = 1 }\n";
  const Case cases[] = {
      {"two installs over a commented file", withComments, 2},
      {"three installs over a commented file", withComments, 3},
      {"two installs over no file", std::nullopt, 2},
      {"three installs over no file", std::nullopt, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    if (c.original) h.dir.write("codex/config.toml", *c.original);
    std::vector<fs::path> folders = h.install(c.installs);

    WalkBackOutcome walk = restoreOriginal(h.home);
    ASSERT_TRUE(walk.status) << walk.status.error().message;
    EXPECT_EQ(h.configText(), c.original);
    ASSERT_EQ(walk.restored.size(), folders.size());
    // Newest first, and every backup stays, marked restored.
    for (std::size_t i = 0; i < folders.size(); ++i) {
      EXPECT_EQ(walk.restored[i], folders[folders.size() - 1 - i].string());
      EXPECT_TRUE(fs::exists(folders[i] / "manifest.json"));
      EXPECT_EQ(h.state(folders[i]), "restored");
    }
    // A second walk finds nothing left to do and changes nothing.
    WalkBackOutcome again = restoreOriginal(h.home);
    ASSERT_FALSE(again.status);
    EXPECT_TRUE(again.restored.empty());
    EXPECT_EQ(h.configText(), c.original);
  }
}

TEST(RestoreOriginal, PassesOverRestoredBackupsAndFoldersOfWritesThatNeverStarted) {
  Home h;
  h.dir.write("codex/config.toml", "model = 'first'\n");
  std::vector<fs::path> folders = h.install(1);
  ASSERT_TRUE(restoreLatest(h.home).status);  // back to 'first'; that backup is done
  std::vector<fs::path> later = h.install(2);
  // A write that stopped before its manifest leaves a folder without one.
  fs::create_directory(h.root / "20990101T000000.000000000Z");

  WalkBackOutcome walk = restoreOriginal(h.home);
  ASSERT_TRUE(walk.status) << walk.status.error().message;
  EXPECT_EQ(walk.restored, (std::vector<std::string>{later[1].string(), later[0].string()}));
  EXPECT_EQ(h.configText(), "model = 'first'\n");
}

TEST(RestoreOriginal, StopsAtABackupChangedByAnotherToolNamingHowFarItGot) {
  struct Case {
    const char* name;
    std::function<void(const Home&, const std::vector<fs::path>&)> change;
    std::size_t restoredBefore;  // backups restored before the refusal
    const char* refusal;
  };
  const Case cases[] = {
      // The copy in the middle backup no longer matches its digest.
      {"a copy edited in the middle backup",
       [](const Home& h, const std::vector<fs::path>& f) {
         h.dir.write(fs::relative(f[1] / "config.toml", h.dir.path()).string(), "model = 'x'\n");
       },
       1, "备份内容校验失败，未执行恢复"},
      // config.toml itself was edited after the last install.
      {"config.toml edited after the last install",
       [](const Home& h, const std::vector<fs::path>&) {
         h.dir.write("codex/config.toml", "model = 'edited'\n");
       },
       0, "安装后配置已被其他工具修改，已停止恢复；请手动比较备份"},
      {"a manifest turned into a link",
       [](const Home& h, const std::vector<fs::path>& f) {
         fs::rename(f[0] / "manifest.json", h.dir.path() / "manifest.json");
         fs::create_symlink(h.dir.path() / "manifest.json", f[0] / "manifest.json");
       },
       2, kForeignBackupRoot.data()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    h.dir.write("codex/config.toml", "model = 'original'\n");
    std::vector<fs::path> folders = h.install(3);
    c.change(h, folders);
    const std::size_t stopIndex = folders.size() - 1 - c.restoredBefore;
    WalkBackOutcome walk = restoreOriginal(h.home);
    ASSERT_FALSE(walk.status);
    EXPECT_EQ(walk.restored.size(), c.restoredBefore);
    const std::string name = folders[stopIndex].filename().string();
    EXPECT_EQ(walk.stoppedAt, name);
    const std::string done = c.restoredBefore == 0
                                 ? std::string("未恢复任何备份")
                                 : "已恢复较新的 " + std::to_string(c.restoredBefore) + " 个备份";
    EXPECT_EQ(walk.status.error().message, done + "，在备份 " + name + " 处停止：" + c.refusal);
    // The refused backup and the older ones keep their state; nothing is deleted.
    for (std::size_t i = 0; i <= stopIndex; ++i) {
      if (fs::is_symlink(folders[i] / "manifest.json")) continue;
      EXPECT_EQ(h.state(folders[i]), "applied");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(h.root), fs::directory_iterator()), 3);
  }
}

TEST(RestoreChosen, RefusesAnyNameButOneListedFolderOfTheBackupRoot) {
  Home h;
  h.dir.write("codex/config.toml", "model = 'original'\n");
  std::vector<fs::path> folders = h.install(1);
  const std::string name = folders[0].filename().string();
  fs::create_directory_symlink(folders[0], h.root / "20990101T000000.000000000Z");
  h.dir.write("codex/zarmo-installer-backups/20990102T000000.000000000Z", "a file");
  const std::string written = readFile(h.config);

  struct Case {
    std::string name;
    const char* refusal;
  };
  const std::string invalid = "备份名称无效，请从备份记录中选择";
  const std::string unknown = "没有找到这个备份，请刷新备份记录后重试";
  const std::vector<Case> cases = {
      {"", invalid.c_str()},
      {".", invalid.c_str()},
      {"..", invalid.c_str()},
      {"../codex/zarmo-installer-backups/" + name, invalid.c_str()},
      {name + "/", invalid.c_str()},
      {"x\\..\\" + name, invalid.c_str()},
      {"C:" + name, invalid.c_str()},
      {std::string(name.c_str(), 4) + std::string(1, '\0') + name, invalid.c_str()},
      {"20250101T000000.000000000Z", unknown.c_str()},
      {name + ".", unknown.c_str()},
      {"20990102T000000.000000000Z", unknown.c_str()},  // a file, not a folder
      {"20990101T000000.000000000Z", kForeignBackupRoot.data()},  // a link to a real backup
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreOutcome outcome = restoreChosen(h.home, c.name);
    ASSERT_FALSE(outcome.status);
    EXPECT_EQ(outcome.status.error().message, c.refusal);
    EXPECT_EQ(outcome.folder, "");
    EXPECT_EQ(readFile(h.config), written);
  }

  RestoreOutcome chosen = restoreChosen(h.home, name);
  ASSERT_TRUE(chosen.status) << chosen.status.error().message;
  EXPECT_EQ(chosen.folder, folders[0].string());
  EXPECT_EQ(readFile(h.config), "model = 'original'\n");
}

constexpr const char* kChangedByLaterInstall =
    "安装后配置已被之后的安装改写；请先恢复较新的备份，或使用“恢复到最初的配置”";
constexpr const char* kChangedByAnotherTool = "安装后配置已被其他工具修改，已停止恢复；请手动比较备份";

TEST(RestoreChosen, AnOlderBackupIsRestoredOnlyWhenTheFileStillHoldsItsInstall) {
  Home h;
  h.dir.write("codex/config.toml", "model = 'original'\n");
  std::vector<fs::path> folders = h.install(2);
  // The older backup installed what the newer one found; config.toml now holds the newer install.
  RestoreOutcome refused = restoreChosen(h.home, folders[0].filename().string());
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().message, kChangedByLaterInstall);
  ASSERT_TRUE(restoreChosen(h.home, folders[1].filename().string()).status);
  ASSERT_TRUE(restoreChosen(h.home, folders[0].filename().string()).status);
  EXPECT_EQ(readFile(h.config), "model = 'original'\n");
}

// The refusal of the oldest of three backups names who changed the file: this program's later
// installs only when their writes lead, one after the other, from the oldest's write to the file
// as it is now; an edit anywhere on the way is another tool's.
TEST(RestoreChosen, AnOlderBackupNamesWhoChangedTheFileSinceItsWrite) {
  // A key the writer keeps, so that no later write can bring back a text written before it.
  const auto edit = [](const Home& h) {
    h.dir.write("codex/config.toml", "model = 'original'\nedited = true\n");
  };
  struct Case {
    const char* name;
    std::function<std::vector<fs::path>(const Home&)> history;  // the backup folders, oldest first
    const char* refusal;
  };
  const Case cases[] = {
      {"two later installs", [](const Home& h) { return h.install(3); }, kChangedByLaterInstall},
      {"the newest restored again",
       [](const Home& h) {
         auto folders = h.install(3);
         EXPECT_TRUE(restoreLatest(h.home).status);
         return folders;
       },
       kChangedByLaterInstall},
      {"an edit after the last install",
       [&edit](const Home& h) {
         auto folders = h.install(3);
         edit(h);
         return folders;
       },
       kChangedByAnotherTool},
      {"an edit between two installs",
       [&edit](const Home& h) {
         auto folders = h.install(1);
         edit(h);
         for (const fs::path& later : h.install(2)) folders.push_back(later);
         return folders;
       },
       kChangedByAnotherTool},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    h.dir.write("codex/config.toml", "model = 'original'\n");
    std::vector<fs::path> folders = c.history(h);
    ASSERT_EQ(folders.size(), 3u);
    const std::string written = readFile(h.config);
    Status checked = checkRestore(h.home, folders[0]);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.refusal);
    RestoreOutcome refused = restoreChosen(h.home, folders[0].filename().string());
    ASSERT_FALSE(refused.status);
    EXPECT_EQ(refused.status.error().message, c.refusal);
    EXPECT_EQ(readFile(h.config), written);
    EXPECT_EQ(h.state(folders[0]), "applied");
  }
}

// The history checks each backup against the manifests it has read once; over a long history each
// answer is still the one a restore of that backup alone gives.
TEST(BackupHistory, EachBackupOfALongHistoryGetsTheAnswerOfItsOwnRestore) {
  Home h;
  h.dir.write("codex/config.toml", "model = 'original'\n");
  std::vector<fs::path> folders = h.install(1);
  h.dir.write("codex/config.toml", "model = 'original'\nedited = true\n");
  for (const fs::path& later : h.install(12)) folders.push_back(later);
  ASSERT_TRUE(restoreLatest(h.home).status);

  auto history = listBackups(h.home);
  ASSERT_TRUE(history) << history.error().message;
  ASSERT_EQ(history->size(), folders.size());
  const std::size_t newest = folders.size() - 1;
  for (std::size_t i = 0; i <= newest; ++i) {
    const BackupRecord& record = (*history)[newest - i];
    SCOPED_TRACE(record.name);
    ASSERT_EQ(record.folder, folders[i].string());
    // The newest is restored, so the one before it fits the file again; an older one is explained
    // by the installs after it, except the first, whose install the edit overwrote.
    const char* refusal = i == newest       ? "最近一次安装的配置已经恢复"
                          : i + 1 == newest ? nullptr
                          : i == 0          ? kChangedByAnotherTool
                                            : kChangedByLaterInstall;
    Status alone = checkRestore(h.home, folders[i]);
    if (!refusal) {
      EXPECT_TRUE(record.restorable) << record.restorable.error().message;
      EXPECT_TRUE(alone);
      continue;
    }
    ASSERT_FALSE(record.restorable);
    EXPECT_EQ(record.restorable.error().message, refusal);
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().message, refusal);
  }
}

}  // namespace
}  // namespace zarmo
