// Backups and restore against real files in a temporary Codex home folder.
#include "connection/backup.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "os/sha256.h"
#include "support/temp_dir.h"

namespace zarmo {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;

// The two texts differ, so their digests do too, and a test can tell from the bytes alone whether
// config.toml was restored or left as installed.
const std::string kOld = "model = 'old'\n";
const std::string kNew = "model = 'new'\n";

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// bits: 0100600 becomes 0600. If lstat fails, the zeroed struct gives 0, which no expected mode
// here equals.
unsigned modeOf(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 0777;
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  // A directory iterator gives entries in no fixed order, so the names are sorted before a test
  // compares them with a list.
  std::sort(names.begin(), names.end());
  return names;
}

// A Codex home folder after an install: config.toml holds kNew, and one backup folder records
// that it held kOld before.
struct Installed {
  // Members are initialised in this order and the later paths are built from dir, so dir must stay
  // first.
  TempDir dir;
  std::string home = (dir.path() / "codex").string();
  fs::path config = fs::path(home) / "config.toml";
  fs::path backup = fs::path(home) / "zarmo-installer-backups" / "20250101T000000.000000001Z";

  // Leaves the state a restore accepts: config.toml matches installedHash and the copy in the
  // backup folder matches originalHash. Tests then change one part of it. The folder is made first
  // because saveSnapshot writes the manifest into it.
  Installed() {
    fs::create_directories(backup);
    dir.write("codex/config.toml", kNew);
    write(2, home, "applied", {record("config.toml")});
    dir.write("codex/zarmo-installer-backups/20250101T000000.000000001Z/config.toml", kOld);
  }
  // The fields are name, existed, originalHash and installedHash. The digests are those of kOld
  // and kNew whatever the name, so a record for auth.json differs from the valid one by its name
  // alone.
  static FileRecord record(std::string name) {
    return {std::move(name), true, digest(kOld), digest(kNew)};
  }
  // Replaces the manifest the constructor wrote. The ASSERT needs a void function and leaves only
  // this one on failure, so the calling test is marked failed but runs on.
  void write(std::int64_t version, const std::string& directory, const std::string& state,
             const std::vector<FileRecord>& files) const {
    ASSERT_TRUE(saveSnapshot(backup, version, directory, state, files));
  }
  std::string manifest() const { return readFile(backup / "manifest.json"); }
};

TEST(AtomicWrite, ReplacesWholeWithOwnerOnlyModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  // The target starts as 0644, so the 0600 seen below must come from atomicWrite and not from the
  // replaced file.
  fs::path target = dir.write("config.toml", "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(atomicWrite(target, "new bytes"));
  EXPECT_EQ(readFile(target), "new bytes");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"config.toml"});
}

TEST(AtomicWrite, FailureLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  fs::path target = dir.write("config.toml", "old");
  fs::create_directory(dir.path() / "taken");  // a rename over a folder fails
  auto status = atomicWrite(dir.path() / "taken", "new");
  ASSERT_FALSE(status);
  // The message must name the rename, the step at which the new bytes are already in a temporary
  // file. The listing below then shows that this file was removed again.
  EXPECT_NE(status.error().message.find("rename"), std::string::npos) << status.error().message;
  EXPECT_EQ(readFile(target), "old");
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"config.toml", "taken"}));
  // A missing parent folder is an error and is not created.
  EXPECT_FALSE(atomicWrite(dir.path() / "missing" / "config.toml", "new"));
}

TEST(Manifest, FileFormIsExactAndRoundTrips) {
  Snapshot snapshot{2, "C:\\Users\\张三\\<&>", "pending",
                    {{"config.toml", false, "", "ab"}}};
  const std::string expected =
      "{\n"
      "  \"version\": 2,\n"
      "  \"directory\": \"C:\\\\Users\\\\张三\\\\\\u003c\\u0026\\u003e\",\n"
      "  \"state\": \"pending\",\n"
      "  \"files\": [\n"
      "    {\n"
      "      \"name\": \"config.toml\",\n"
      "      \"existed\": false,\n"
      "      \"originalHash\": \"\",\n"
      "      \"installedHash\": \"ab\"\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(encodeSnapshot(snapshot), expected);
  auto decoded = decodeSnapshot(expected);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->directory, snapshot.directory);
  EXPECT_EQ(decoded->files[0].installedHash, "ab");
}

TEST(Manifest, DecodesByTheProgramsJSONRules) {
  // Keys match in any letter case and a later match wins, so state ends as "applied" and not "x".
  // The unknown key and the text after the closing brace are ignored, and null leaves directory
  // empty.
  auto decoded = decodeSnapshot(
      R"({"VERSION": 1, "state": "x", "State": "applied", "extra": [1], "directory": null,
          "files": [{"Name": "auth.json", "EXISTED": true}]} trailing)");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->version, 1);
  EXPECT_EQ(decoded->state, "applied");
  EXPECT_EQ(decoded->directory, "");
  ASSERT_EQ(decoded->files.size(), 1u);
  EXPECT_EQ(decoded->files[0].name, "auth.json");
  EXPECT_TRUE(decoded->files[0].existed);
  // A value of the wrong type fails the whole decode: a string for the version number, an object
  // for the list of files.
  EXPECT_FALSE(decodeSnapshot(R"({"version": "2"})"));
  EXPECT_FALSE(decodeSnapshot(R"({"files": {}})"));
}

TEST(Restore, PutsBackTheOldBytesOnceAndMarksRestored) {
  Installed fx;
  const std::string manifest = fx.manifest();
  // The check must pass here, so that the unchanged file and manifest below show a check that
  // approved the restore and still left the work undone.
  ASSERT_TRUE(checkRestore(fx.home, fx.backup));
  EXPECT_EQ(readFile(fx.config), kNew);  // the check writes nothing
  EXPECT_EQ(fx.manifest(), manifest);
  RestoreOutcome first = restoreLatest(fx.home);
  ASSERT_TRUE(first.status) << first.status.error().message;
  EXPECT_EQ(first.folder, fx.backup.string());
  EXPECT_EQ(readFile(fx.config), kOld);
  EXPECT_EQ(modeOf(fx.config), 0600u);
  EXPECT_NE(fx.manifest().find("\"state\": \"restored\""), std::string::npos);

  // The only backup is now marked restored, so a second call is refused instead of writing kOld
  // again.
  RestoreOutcome second = restoreLatest(fx.home);
  ASSERT_FALSE(second.status);
  EXPECT_EQ(second.status.error().message, "最近一次安装的配置已经恢复");
}

// Every refusal happens before anything is written: config.toml and the manifest stay as they were.
TEST(Restore, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(Installed&)> setup;
    const char* message;
  };
  // Each setup breaks one thing in a valid fixture, and the message tells which check caught it.
  // For example, two entries are refused under version 2 as an invalid manifest, while under
  // version 1 it is the repeated or path-like name that is refused.
  const std::vector<Case> cases = {
      {"manifest missing", [](Installed& f) { fs::remove(f.backup / "manifest.json"); },
       "备份清单无法读取"},
      {"manifest not JSON", [](Installed& f) { f.dir.write("codex/zarmo-installer-backups/20250101T000000.000000001Z/manifest.json", "{"); },
       "备份清单无效"},
      {"directory differs in letter case",
       [](Installed& f) { f.write(2, f.dir.path().string() + "/CODEX", "applied", {Installed::record("config.toml")}); },
       "备份清单无效"},
      {"version 2 with two entries",
       [](Installed& f) { f.write(2, f.home, "applied", {Installed::record("config.toml"), Installed::record("auth.json")}); },
       "备份清单无效"},
      {"version 2 naming auth.json",
       [](Installed& f) { f.write(2, f.home, "applied", {Installed::record("auth.json")}); }, "备份清单无效"},
      {"version 3", [](Installed& f) { f.write(3, f.home, "applied", {Installed::record("config.toml")}); },
       "备份清单无效"},
      {"version 1 naming config.toml twice",
       [](Installed& f) { f.write(1, f.home, "applied", {Installed::record("config.toml"), Installed::record("config.toml")}); },
       "备份文件名无效"},
      {"version 1 with a path as name",
       [](Installed& f) { f.write(1, f.home, "applied", {Installed::record("config.toml"), Installed::record("../x")}); },
       "备份文件名无效"},
      {"unknown state", [](Installed& f) { f.write(2, f.home, "done", {Installed::record("config.toml")}); },
       "备份状态无效"},
      {"empty state", [](Installed& f) { f.write(2, f.home, "", {Installed::record("config.toml")}); },
       "备份状态无效"},
      {"tampered copy",
       [](Installed& f) { f.dir.write("codex/zarmo-installer-backups/20250101T000000.000000001Z/config.toml", "x"); },
       "备份内容校验失败，未执行恢复"},
      {"missing copy",
       [](Installed& f) { fs::remove(f.backup / "config.toml"); }, "备份内容校验失败，未执行恢复"},
      {"config edited by hand", [](Installed& f) { f.dir.write("codex/config.toml", "model = 'mine'\n"); },
       "安装后配置已被其他工具修改，已停止恢复；请手动比较备份"},
      {"config deleted", [](Installed& f) { fs::remove(f.config); }, "当前配置无法读取，未执行恢复"},
      {"config now a symbolic link",
       [](Installed& f) {
         // The link's target holds kNew, so its digest would match installedHash if the link were
         // followed. The refusal therefore rests on config.toml being a link.
         f.dir.write("elsewhere.toml", kNew);
         fs::remove(f.config);
         fs::create_symlink(f.dir.path() / "elsewhere.toml", f.config);
       },
       "配置现为符号链接，已停止恢复"},
      // Links inside the backup folder are never followed, even to files that would pass.
      {"manifest a link to a valid manifest",
       [](Installed& f) {
         fs::rename(f.backup / "manifest.json", f.dir.path() / "manifest.json");
         fs::create_symlink(f.dir.path() / "manifest.json", f.backup / "manifest.json");
       },
       kForeignBackupRoot.data()},
      {"copy a link to the right bytes",
       [](Installed& f) {
         fs::rename(f.backup / "config.toml", f.dir.path() / "copy.toml");
         fs::create_symlink(f.dir.path() / "copy.toml", f.backup / "config.toml");
       },
       kForeignBackupRoot.data()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps one setup's damage out of the next.
    Installed fx;
    c.setup(fx);
    // An empty string stands for a file that is not there, so the comparison after the restore
    // also fails if a deleted config.toml or manifest comes back with content.
    const std::string configBefore = fs::exists(fx.config) ? readFile(fx.config) : "";
    const std::string manifestBefore =
        fs::exists(fx.backup / "manifest.json") ? fx.manifest() : "";
    // The check alone gives the same answer as the restore.
    auto checked = checkRestore(fx.home, fx.backup);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.message);
    auto status = restoreSnapshot(fx.home, fx.backup);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, c.message);
    EXPECT_EQ(fs::exists(fx.config) ? readFile(fx.config) : "", configBefore);
    EXPECT_EQ(fs::exists(fx.backup / "manifest.json") ? fx.manifest() : "", manifestBefore);
  }
}

TEST(Restore, AcceptsEquivalentDirectoryTextsAndPendingState) {
  // Each suffix leads back to the same folder: codex/../codex is codex. Such spellings are
  // accepted, whereas a directory that differs in letter case is refused in the test above.
  for (std::string suffix : {"/", "//", "/./", "/../codex"}) {
    SCOPED_TRACE(suffix);
    Installed fx;
    // The state is "pending" in these runs, so they also show that a restore does not need
    // "applied".
    fx.write(2, fx.home + suffix, "pending", {Installed::record("config.toml")});
    ASSERT_TRUE(restoreSnapshot(fx.home, fx.backup));
    EXPECT_EQ(readFile(fx.config), kOld);
    // The manifest keeps the directory text it was written with.
    EXPECT_EQ(decodeSnapshot(fx.manifest())->directory, fx.home + suffix);
  }
}

TEST(Restore, FileThatAlreadyHoldsItsOldContentCompletesAnEarlierPartialRestore) {
  Installed fx;
  // The file now matches originalHash instead of installedHash. That counts as already restored
  // and not as an edit by another tool.
  fx.dir.write("codex/config.toml", kOld);
  ASSERT_TRUE(restoreSnapshot(fx.home, fx.backup));
  EXPECT_EQ(readFile(fx.config), kOld);
}

TEST(Restore, FileCreatedByTheInstallIsRemovedOrMayAlreadyBeGone) {
  for (bool userDeletedIt : {false, true}) {
    SCOPED_TRACE(userDeletedIt);
    Installed fx;
    // A file that did not exist before the install has no old bytes, so the backup holds no copy
    // and the record below has existed false and an empty originalHash. Restoring it means
    // deleting config.toml.
    fs::remove(fx.backup / "config.toml");
    fx.write(2, fx.home, "applied", {{"config.toml", false, "", digest(kNew)}});
    // With the file already gone the goal is met, so the restore must still succeed and mark the
    // backup. For a record with existed true, a missing config.toml is refused instead.
    if (userDeletedIt) fs::remove(fx.config);
    ASSERT_TRUE(restoreSnapshot(fx.home, fx.backup));
    EXPECT_FALSE(fs::exists(fx.config));
    EXPECT_EQ(decodeSnapshot(fx.manifest())->state, "restored");
  }
}

TEST(Restore, Version1PutsBackBothFiles) {
  Installed fx;
  fx.dir.write("codex/auth.json", "{\"new\":1}");
  fx.dir.write("codex/zarmo-installer-backups/20250101T000000.000000001Z/auth.json", "{\"old\":1}");
  // Version 1 may list auth.json beside config.toml, which version 2 refuses. Each file is checked
  // against its own pair of digests, so both copies and both current files must match here.
  fx.write(1, fx.home, "applied",
           {{"auth.json", true, digest("{\"old\":1}"), digest("{\"new\":1}")},
            Installed::record("config.toml")});
  ASSERT_TRUE(restoreSnapshot(fx.home, fx.backup));
  EXPECT_EQ(readFile(fs::path(fx.home) / "auth.json"), "{\"old\":1}");
  EXPECT_EQ(readFile(fx.config), kOld);
}

TEST(RestoreLatest, OnlyTheNewestFolderIsEverTried) {
  Installed fx;
  // A newer folder without a manifest hides the complete older one.
  fs::path newer = fx.backup.parent_path() / "20250102T000000.000000000Z";
  fs::create_directory(newer);
  fx.dir.write("codex/zarmo-installer-backups/20250103T000000.000000000Z", "a file, not a folder");
  // The names sort by time, so the file of 3 January and the link of 4 January look newer than the
  // folder of 2 January. Neither is a real folder, so both are passed over.
  fs::create_directory_symlink(fx.backup, fx.backup.parent_path() / "20250104T000000.000000000Z");

  RestoreOutcome outcome = restoreLatest(fx.home);
  EXPECT_EQ(outcome.folder, newer.string());
  ASSERT_FALSE(outcome.status);
  EXPECT_EQ(outcome.status.error().message, "备份清单无法读取");
  // Falling back to the older, valid backup would have put kOld here.
  EXPECT_EQ(readFile(fx.config), kNew);
}

TEST(RestoreLatest, NoBackupRootOrOnlyFiles) {
  TempDir dir;
  // A missing backup root and a root without any folder give different messages. In the second
  // case the folder in the outcome stays empty, as no backup was picked.
  EXPECT_EQ(restoreLatest(dir.path().string()).status.error().message, "没有找到本安装器的配置备份");
  dir.write("zarmo-installer-backups/note.txt", "x");
  RestoreOutcome outcome = restoreLatest(dir.path().string());
  EXPECT_EQ(outcome.status.error().message, "没有可恢复的备份");
  EXPECT_EQ(outcome.folder, "");
}

}  // namespace
}  // namespace zarmo
