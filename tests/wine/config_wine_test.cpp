// The config write, the restore and the running-client check of the Windows build under Wine, with
// fake icacls.exe and powershell.exe first on Wine's PATH. The Codex home folder lies below a
// non-ASCII user name, as in C:\Users\张三, so every path crosses the UTF-16 boundary.
//
// tests/wine/run.sh sets up Wine (prefix, locale, quiet start) and names the Windows build.
#include <sys/wait.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "support/fakes.h"
#include "support/program_harness.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace zarmo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kOriginal = "# mine\r\nmodel = 'old'\r\n\"名字\" = \"张三\"\r\n";
constexpr const char* kScriptPrefix =
    "$ErrorActionPreference='Stop'; "
    "try { [Console]::OutputEncoding=[Text.UTF8Encoding]::new() } catch {}; ";
constexpr const char* kClientScript =
    "$s=(Get-Process -Id $PID).SessionId; "
    "$p=Get-Process -ErrorAction SilentlyContinue | Where-Object { $_.SessionId -eq $s -and "
    "$_.ProcessName -match '^(ChatGPT|Codex|cc-switch|CC Switch)$' }; if ($p) { 'running'; $p.ProcessName }";

// The user SID Wine gives the prefix's one user, read from the profile list in its registry, not
// through the program's own OS layer.
std::string wineUserSID() {
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix == nullptr) throw std::runtime_error("WINEPREFIX is not set; run tests/wine/run.sh");
  std::ifstream registry(fs::path(prefix) / "system.reg");
  const std::regex profile(R"(ProfileList\\\\(S-1-5-21(-\d+){4})\])");
  std::string line;
  std::smatch match;
  while (std::getline(registry, line)) {
    if (std::regex_search(line, match, profile)) return match[1];
  }
  throw std::runtime_error("no user profile in the Wine prefix's registry");
}

// A Codex home folder below a non-ASCII user folder, and the fakes, ready for Windows programs.
class WineConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"icacls.exe", "powershell.exe"}) {
      fakes_.install(name, windowsBuildFolder() / "tests" / "fake_program.exe");
    }
    dir_.write("Users/张三/.codex/config.toml", kOriginal);
  }

  // The variables a Windows program needs to see the fakes first and the Codex home folder.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment() const {
    return {{"WINEPATH", windowsPath(fakes_.binFolder())},
            {"ZARMO_FAKE_DIR", windowsPath(fakes_.folder())},
            {"CODEX_HOME", windowsPath(home_)}};
  }

  struct DriverRun {
    int exitCode = -1;
    std::string message;  // "ok" or the error text
    std::string backup;   // the backup folder, Windows form
  };

  // Runs the Windows config driver ("write" or "restore") under Wine.
  // `extra` adds or overrides variables (such as the locale); `shellPrefix` runs first in the
  // shell that starts it (such as a resource limit).
  DriverRun driver(const std::string& command,
                   std::vector<std::pair<std::string, std::optional<std::string>>> extra = {},
                   const std::string& shellPrefix = "") const {
    const fs::path out = dir_.path() / "driver.out";
    const fs::path exe = windowsBuildFolder() / "tests" / "config_driver.exe";
    // Only standard output: Wine may write notices of its own to standard error.
    std::string line = shellPrefix;
    auto variables = environment();
    variables.insert(variables.end(), extra.begin(), extra.end());
    for (const auto& [name, value] : variables) line += name + "='" + *value + "' ";
    line += "wine '" + exe.string() + "' " + command + " > '" + out.string() + "' 2>/dev/null";
    int status = std::system(line.c_str());
    DriverRun run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(fs::exists(out) ? readFile(out) : "");
    std::getline(lines, run.message);
    std::getline(lines, run.backup);
    for (std::string* text : {&run.message, &run.backup}) {
      if (!text->empty() && text->back() == '\r') text->pop_back();
    }
    return run;
  }

  // A file's access list as the Windows side sees it now ("SID:MASK,..." sorted), read by the
  // OS probe under Wine.
  std::string accessList(const fs::path& file) const {
    const fs::path out = dir_.path() / "probe.out";
    const fs::path exe = windowsBuildFolder() / "tests" / "os_probe.exe";
    std::string line = "wine '" + exe.string() + "' dacl " + hexLower(windowsPath(file)) + " > '" +
                       out.string() + "' 2>/dev/null";
    if (std::system(line.c_str()) != 0) return "probe failed";
    std::string text = readFile(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.starts_with("dacl=") ? text.substr(5) : text;
  }

  TempDir dir_;
  FakePrograms fakes_;
  fs::path home_ = dir_.path() / "Users" / "张三" / ".codex";
};

// The text with every byte that is not part of a valid UTF-8 sequence dropped, as hex.
std::string hexOfValidUTF8(const std::string& text) {
  std::string out;
  char digits[3];
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3
                                     : (byte >> 3) == 30 ? 4 : 0;
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (!valid) {
      ++i;
      continue;
    }
    for (std::size_t k = 0; k < length; ++k) {
      std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(text[i + k]));
      out += digits;
    }
    i += length;
  }
  return out;
}

// Whether the UTF-8 text holds a character of the CJK Unified Ideographs block.
bool holdsChinese(const std::string& text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xE4 && lead <= 0xE9) return true;
  }
  return false;
}

bool hasTemporaryFile(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".zarmo-write-")) return true;
  }
  return false;
}

// icacls.exe runs for the backup folder alone. Every file (the copy of config.toml, the manifests,
// config.toml itself) is created owner-only by createUniqueFile and keeps that access list when it
// is renamed into place, so none needs a run of its own: the write made five runs while each file
// got one, and the restore two. Each file still ends with the user and the system alone.
TEST_F(WineConfig, WriteAndRestoreLeaveEveryFileOwnerOnlyWithOneIcaclsRun) {
  const std::string sid = wineUserSID();
  ASSERT_TRUE(std::regex_match(sid, std::regex(R"(S-1-5-21(-\d+){4})"))) << sid;
  const std::string home = windowsPath(home_);
  const std::string ownerOnly = "S-1-5-18:1f01ff," + sid + ":1f01ff";
  // Written from Linux, the original is open to more than the user.
  ASSERT_NE(accessList(home_ / "config.toml"), ownerOnly);

  DriverRun written = driver("write");
  ASSERT_EQ(written.message, "ok");
  EXPECT_EQ(written.exitCode, 0);
  EXPECT_TRUE(written.backup.starts_with(home + "\\zarmo-installer-backups\\")) << written.backup;
  EXPECT_NE(readFile(home_ / "config.toml").find("model = 'gpt-5'"), std::string::npos);

  auto calls = fakes_.calls("icacls.exe");
  const std::string folderRights = ":(OI)(CI)F";
  ASSERT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {written.backup, "/inheritance:r", "/grant:r", "*" + sid + folderRights,
                        "*S-1-5-18" + folderRights}}));
  const fs::path backup = home_ / "zarmo-installer-backups" /
                          written.backup.substr(written.backup.rfind('\\') + 1);
  for (const fs::path& file : {home_ / "config.toml", backup / "config.toml", backup / "manifest.json"}) {
    EXPECT_EQ(accessList(file), ownerOnly) << file;
  }

  DriverRun restored = driver("restore");
  ASSERT_EQ(restored.message, "ok");
  EXPECT_EQ(restored.backup, written.backup);
  EXPECT_EQ(readFile(home_ / "config.toml"), kOriginal);
  EXPECT_EQ(fakes_.calls("icacls.exe").size(), 1u);
  for (const fs::path& file : {home_ / "config.toml", backup / "manifest.json"}) {
    EXPECT_EQ(accessList(file), ownerOnly) << file;
  }

  EXPECT_FALSE(hasTemporaryFile(home_));
  EXPECT_TRUE(fakes_.calls("powershell.exe").empty());
}

TEST_F(WineConfig, AFailedRestrictionStopsTheWriteAndLeavesTheFileAlone) {
  // The one run, for the backup folder, is refused.
  fakes_.scenario("icacls.exe", "stderr Access is denied.\nexit 5");
  DriverRun run = driver("write");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.message, "无法限制配置文件的访问权限，已停止写入");
  EXPECT_EQ(readFile(home_ / "config.toml"), kOriginal);
  EXPECT_FALSE(hasTemporaryFile(home_));
}

// The restore route asks PowerShell whether a client runs; only the exact word "running" and a
// failed run refuse.
// Disabled: through the program harness the Windows server answers this POST with a plain
// "400 Bad Request", while the same request from curl gets the route's reply; to be found.
TEST_F(WineConfig, RestoreRouteChecksClientsThroughPowerShell) {
  ASSERT_EQ(driver("write").message, "ok");
  ProgramOptions options;
  options.launcher = {"wine", (windowsBuildFolder() / "zarmo-codex-installer.exe").string()};
  options.args = {"-no-browser"};
  options.env = environment();
  Program program(std::move(options));
  ASSERT_TRUE(program.ready(std::chrono::seconds(90))) << program.stderrText();

  struct Case {
    const char* powershell;
    int status;
    const char* key;
    const char* text;
  };
  const Case cases[] = {
      {"stdout running", 409, "error",
       "请先保存当前任务，完全退出 ChatGPT、Codex 和 CC Switch，再恢复配置"},
      {"stdout running\nexit 1", 409, "error", "无法确认客户端状态，已停止写入配置"},
      {"stdout Running", 200, "message", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.powershell);
    fakes_.scenario("powershell.exe", c.powershell);
    HTTPReply reply = program.api("POST", "/api/restore", "{}");
    ASSERT_EQ(reply.status, c.status) << reply.body;
    std::string text = json::parse(reply.body)[c.key];
    if (c.text) {
      EXPECT_EQ(text, c.text);
      EXPECT_NE(readFile(home_ / "config.toml"), kOriginal);
    } else {
      EXPECT_TRUE(text.starts_with("已恢复安装前配置，请完全退出并重开 ChatGPT。备份：" +
                                   windowsPath(home_) + "\\zarmo-installer-backups\\"))
          << text;
      EXPECT_EQ(readFile(home_ / "config.toml"), kOriginal);
    }
  }
  auto calls = fakes_.calls("powershell.exe");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                                 std::string(kScriptPrefix) + kClientScript}));
  EXPECT_EQ(program.api("POST", "/api/quit", "{}").status, 200);
}

// A Codex home deeper than the classic 260-unit limit, while the machine's long-path switch is off
// (Wine's default too): the write makes and restricts its backup folder there and renames each
// file into place, and the restore lists the backups and puts the original back.
TEST_F(WineConfig, WriteAndRestoreWorkBelowAHomeDeeperThan300Characters) {
  std::string relative = "Users/张三/";
  for (char c : std::string("abcdef")) relative += std::string(60, c) + "/";
  const fs::path deep = dir_.write(relative + ".codex/config.toml", kOriginal).parent_path();
  const std::string home = windowsPath(deep);
  ASSERT_GT(home.size(), 300u);

  DriverRun written = driver("write", {{"CODEX_HOME", home}});
  ASSERT_EQ(written.message, "ok");
  EXPECT_TRUE(written.backup.starts_with(home + "\\zarmo-installer-backups\\")) << written.backup;
  EXPECT_NE(readFile(deep / "config.toml").find("model = 'gpt-5'"), std::string::npos);
  // icacls.exe gets the backup folder's long path in the form that lifts the limit.
  auto calls = fakes_.calls("icacls.exe");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][0], "\\\\?\\" + written.backup);

  DriverRun restored = driver("restore", {{"CODEX_HOME", home}});
  ASSERT_EQ(restored.message, "ok");
  EXPECT_EQ(restored.backup, written.backup);
  EXPECT_EQ(readFile(deep / "config.toml"), kOriginal);
  EXPECT_FALSE(hasTemporaryFile(deep));
}

// Wine shows a Linux symbolic link to a folder as a reparse point without a tag, the way Windows
// shows a junction; mingw-w64's std::filesystem follows it. A linked config.toml stops the restore
// before anything is read, and a linked folder in the backup root is never taken for a backup.
TEST_F(WineConfig, LinksAreSeenByTheRestore) {
  DriverRun written = driver("write");
  ASSERT_EQ(written.message, "ok");
  const std::string newText = readFile(home_ / "config.toml");

  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path root = home_ / "zarmo-installer-backups";
  fs::create_directory_symlink(elsewhere, root / "20990101T000000.000000000Z");
  fs::rename(home_ / "config.toml", dir_.path() / "config.saved");
  fs::create_directory_symlink(elsewhere, home_ / "config.toml");

  DriverRun refused = driver("restore");
  EXPECT_EQ(refused.message, "配置现为符号链接，已停止恢复");
  EXPECT_TRUE(fs::is_symlink(home_ / "config.toml"));
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // With config.toml back, the newest real folder is restored past the linked one.
  fs::remove(home_ / "config.toml");
  fs::rename(dir_.path() / "config.saved", home_ / "config.toml");
  DriverRun restored = driver("restore");
  EXPECT_EQ(restored.message, "ok");
  EXPECT_EQ(restored.backup, written.backup);
  EXPECT_EQ(readFile(home_ / "config.toml"), kOriginal);
  EXPECT_NE(newText, kOriginal);
}

// A chosen backup and the walk back under a non-ASCII Codex home: a chosen name must be one listed
// folder; a copy inside a backup replaced by a link is refused as a linked backup folder is; once
// the copy is back, the walk restores the rest newest first and config.toml holds its original
// bytes.
TEST_F(WineConfig, AChosenBackupAndTheWalkBackToTheOriginal) {
  DriverRun first = driver("write");
  ASSERT_EQ(first.message, "ok");
  DriverRun second = driver("write");
  ASSERT_EQ(second.message, "ok");
  const auto nameOf = [](const std::string& folder) { return folder.substr(folder.rfind('\\') + 1); };
  const std::string written = readFile(home_ / "config.toml");

  EXPECT_EQ(driver("restore-backup ../" + nameOf(first.backup)).message,
            "备份名称无效，请从备份记录中选择");
  EXPECT_EQ(driver("restore-backup 20990101T000000.000000000Z").message,
            "没有找到这个备份，请刷新备份记录后重试");
  DriverRun chosen = driver("restore-backup " + nameOf(second.backup));
  ASSERT_EQ(chosen.message, "ok");
  EXPECT_EQ(chosen.backup, second.backup);
  EXPECT_EQ(readFile(home_ / "config.toml"), written);  // the second write found the first's text
  ASSERT_EQ(driver("write").message, "ok");

  const fs::path root = home_ / "zarmo-installer-backups";
  const fs::path copy = root / nameOf(first.backup) / "config.toml";
  // Wine shows only a Linux link to a folder as a reparse point (see LinksAreSeenByTheRestore).
  fs::rename(copy, dir_.path() / "copy.saved");
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", copy);
  DriverRun refused = driver("restore-original");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.message, "已恢复较新的 1 个备份，在备份 " + nameOf(first.backup) +
                                 " 处停止：备份目录 zarmo-installer-backups 不属于当前用户或是链接，已停止，未更改任何文件");
  EXPECT_EQ(readFile(home_ / "config.toml"), written);

  fs::remove(copy);
  fs::rename(dir_.path() / "copy.saved", copy);
  DriverRun walked = driver("restore-original");
  ASSERT_EQ(walked.message, "ok");
  EXPECT_EQ(walked.backup, first.backup);
  EXPECT_EQ(readFile(home_ / "config.toml"), kOriginal);
  EXPECT_FALSE(hasTemporaryFile(home_));
}

// The disk fills while the backup copy is written (here a file size limit of 64 KiB on the driver,
// with the signal for it ignored, so writes past it fail as on a full disk): the write fails with
// its temporary file made and still open, and no part of it stays behind.
TEST_F(WineConfig, AWriteThatFailsMidwayLeavesNoTemporaryFile) {
  const std::string original = kOriginal + "# " + std::string(200 * 1024, 'x') + "\r\n";
  dir_.write("Users/张三/.codex/config.toml", original);
  // Wine's server must not run under the limit: start it here, staying up for a while.
  ASSERT_EQ(std::system("wineserver -w && wineserver -p10"), 0);
  DriverRun run = driver("write", {}, "ulimit -f 64; trap '' XFSZ; ");
  EXPECT_EQ(run.exitCode, 1) << run.message;
  EXPECT_EQ(readFile(home_ / "config.toml"), original);
  EXPECT_FALSE(hasTemporaryFile(home_));
}

// Another program holds config.toml open without delete sharing while the write renames the new
// file over it: the rename is retried until the file is released, and the write completes. The
// holder takes the file once the backup root appears, well before the new file is renamed.
TEST_F(WineConfig, AConfigHeldOpenBrieflyIsReplacedOnceReleased) {
  std::string command = "WINEDEBUG=-all wine '" +
                        (windowsBuildFolder() / "tests" / "hold_file.exe").string() + "' '" +
                        windowsPath(home_ / "config.toml") + "' 1500 '" +
                        windowsPath(home_ / "zarmo-installer-backups") + "' 2>/dev/null";
  std::FILE* holder = ::popen(command.c_str(), "r");
  ASSERT_NE(holder, nullptr);
  // The holder's words, one per line, without the carriage returns of its text-mode output.
  auto words = [holder](bool all) {
    std::string said;
    char line[64];
    while (std::fgets(line, sizeof line, holder)) {
      for (char* c = line; *c; ++c) {
        if (*c != '\r') said.push_back(*c);
      }
      if (!all) break;
    }
    return said;
  };
  ASSERT_EQ(words(false), "ready\n");

  DriverRun run = driver("write");
  std::string said = words(true);
  ::pclose(holder);
  EXPECT_EQ(said, "held\nreleased\n");  // held before the replace, and let go later
  EXPECT_EQ(run.message, "ok");
  EXPECT_NE(readFile(home_ / "config.toml").find("[model_providers.zarmo_installer]"),
            std::string::npos);
  EXPECT_FALSE(hasTemporaryFile(home_));
}

// A system error text reaches the caller as the system gives it in the user's language, through
// FormatMessageW and UTF-8, not through the ANSI code page (GBK here) nor as a C library text.
TEST_F(WineConfig, SystemErrorTextsArriveIntactInChinese) {
  const fs::path blocker = dir_.write("file.txt", "not a folder");
  const std::string home = windowsPath(blocker / "codex");
  DriverRun run = driver("write", {{"CODEX_HOME", home},
                                   {"LANG", "zh_CN.UTF-8"},
                                   {"LC_ALL", "zh_CN.UTF-8"}});
  // The file is in the way of the folder of the same name.
  const std::string prefix = "mkdir " + windowsPath(blocker) + ": ";
  ASSERT_TRUE(run.message.starts_with(prefix)) << run.message;
  const std::string text = run.message.substr(prefix.size());
  EXPECT_EQ(unhex(hexOfValidUTF8(text)), text) << "not UTF-8: " << text;
  EXPECT_TRUE(holdsChinese(text)) << text;
}

}  // namespace
}  // namespace zarmo::test
