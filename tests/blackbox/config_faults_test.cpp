// Nothing is lost when a file-system call of the config write or the restore fails or the process
// is killed there. The config driver runs under strace, which makes the Nth call of one system
// call fail with EIO (or kills the process at it); N counts up until the call is no longer reached.
// After every run config.toml is whole, no temporary file is left on an error path, and a later
// restore brings back the original bytes whenever a manifest allows it.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "connection/backup.h"
#include "os/sha256.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace zarmo {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;

const std::string kOriginal = "# mine\nmodel = \"old\"\n[profiles.a]\nmodel = 0x10\n";

const std::vector<std::string> kSyscalls = {
    "openat", "read",   "write",      "fsync",    "close",    "rename",   "unlink",
    "mkdir",  "chmod",  "fchmod",     "newfstatat", "getdents64", "getrandom"};

struct DriverRun {
  int exitCode = -1;
  bool killed = false;
  bool reached = false;  // the Nth call happened, so the fault was injected
  std::string message;
};

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the driver; `fault` is an strace inject clause such as "error=EIO" or "signal=SIGKILL".
DriverRun runDriver(const fs::path& home, const std::string& command, const std::string& syscall = "",
              const std::string& fault = "", int when = 0) {
  const fs::path out = home.parent_path() / "driver.out";
  const fs::path log = home.parent_path() / "strace.log";
  std::string line = "CODEX_HOME=" + shellQuote(home.string()) + " ";
  if (!syscall.empty()) {
    line += "strace -f -qq -o " + shellQuote(log.string()) + " -e trace=" + syscall +
            " -e inject=" + syscall + ":" + fault + ":when=" + std::to_string(when) + " ";
  }
  line += shellQuote(test::kConfigDriver) + " " + command + " > " + shellQuote(out.string()) +
          " 2>/dev/null";
  int status = std::system(line.c_str());
  DriverRun run;
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  std::string output = fs::exists(out) ? readFile(out) : "";
  run.message = output.substr(0, output.find('\n'));
  if (!syscall.empty()) {
    std::string trace = fs::exists(log) ? readFile(log) : "";
    run.reached = trace.find("(INJECTED)") != std::string::npos ||
                  trace.find("killed by SIGKILL") != std::string::npos;
    run.killed = trace.find("killed by SIGKILL") != std::string::npos;
  }
  return run;
}

bool hasTemporaryFile(const fs::path& home) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(home, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().filename().string().rfind(".zarmo-write-", 0) == 0) return true;
  }
  return false;
}

// The state word of the newest backup's manifest; "" when there is no readable manifest.
std::string newestState(const fs::path& home) {
  std::set<fs::path> folders;
  std::error_code error;
  for (auto it = fs::directory_iterator(home / "zarmo-installer-backups", error);
       it != fs::directory_iterator(); it.increment(error)) {
    if (it->is_directory()) folders.insert(it->path());
  }
  if (folders.empty() || !fs::exists(*folders.rbegin() / "manifest.json")) return "";
  auto snapshot = decodeSnapshot(readFile(*folders.rbegin() / "manifest.json"));
  return snapshot ? snapshot->state : "";
}

const std::set<std::string> kWriteMessages = {
    "ok",
    "无法读取现有 config.toml",
    "无法限制配置文件的访问权限，已停止写入",
    "写入失败，已自动恢复原配置",
    "写入后校验失败，请使用恢复按钮",
    "配置已写入，但备份状态更新失败，请保留备份"};

const std::set<std::string> kRestoreMessages = {
    "ok",
    "没有找到本安装器的配置备份",
    "备份清单无法读取",
    "备份内容校验失败，未执行恢复",
    "当前配置无法读取，未执行恢复"};

// A reported text is one of the operation's own messages or a system error passed through.
bool expectedMessage(const std::set<std::string>& known, const std::string& message) {
  return known.contains(message) || message.starts_with("写入失败，自动恢复未完成，请从备份恢复：") ||
         message.find("Input/output error") != std::string::npos;
}

void checkAfterFault(const fs::path& home, const DriverRun& run, const std::string& newText,
                     const std::set<std::string>& messages) {
  const fs::path config = home / "config.toml";
  std::string now = fs::exists(config) ? readFile(config) : "";
  EXPECT_TRUE(now == kOriginal || now == newText) << "config.toml is not whole:\n" << now;
  if (!run.killed) {
    EXPECT_FALSE(hasTemporaryFile(home));
    // An empty report means the fault hit the driver's own output, after the operation.
    if ((run.exitCode == 0 || run.exitCode == 1) && !run.message.empty()) {
      EXPECT_TRUE(expectedMessage(messages, run.message)) << run.message;
    }
    if (run.message == "写入失败，已自动恢复原配置") {
      EXPECT_EQ(now, kOriginal);
    }
  }

  // A later restore brings back the original whenever the manifest allows it.
  std::string state = newestState(home);
  if (state == "pending" || state == "applied") {
    DriverRun restore = runDriver(home, "restore");
    EXPECT_EQ(restore.message, "ok");
  }
  if (state.empty()) {
    EXPECT_EQ(now, kOriginal);
  } else {
    EXPECT_EQ(readFile(config), kOriginal) << "manifest state " << state;
  }
}

// A Codex home folder inside `dir` that holds the original config.toml.
fs::path homeWithOriginal(const TempDir& dir) {
  dir.write("codex/config.toml", kOriginal);
  return dir.path() / "codex";
}

// The text a clean write produces, to tell the new content from the old.
std::string cleanWriteText() {
  TempDir dir;
  fs::path home = homeWithOriginal(dir);
  EXPECT_EQ(runDriver(home, "write").message, "ok");
  return readFile(home / "config.toml");
}

// Calls `attempt(fault, N)` for each kind of fault and N = 1, 2, ... until the attempt reports that
// the Nth call was no longer reached, or a check has failed.
void forEachFault(const std::string& syscall,
                  const std::function<bool(const std::string& fault, int when)>& attempt) {
  for (const std::string fault : {"error=EIO", "signal=SIGKILL"}) {
    for (int when = 1; when < 400; ++when) {
      SCOPED_TRACE(syscall + " " + fault + " at call " + std::to_string(when));
      if (!attempt(fault, when)) break;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

class ConfigFaults : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(std::system("strace -V > /dev/null 2>&1"), 0) << "strace is needed for these tests";
  }
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime makes write() calls of its own (memory probes) and cannot run under
    // ptrace, so injected faults would test it rather than the driver; the native build runs these.
    GTEST_SKIP() << "fault injection runs in the native build, not under AddressSanitizer";
#endif
  }
};

TEST_P(ConfigFaults, WriteSurvivesEveryFailureAndKill) {
  const std::string newText = cleanWriteText();
  forEachFault(GetParam(), [&](const std::string& fault, int when) {
    TempDir dir;
    fs::path home = homeWithOriginal(dir);
    DriverRun run = runDriver(home, "write", GetParam(), fault, when);
    if (run.reached) checkAfterFault(home, run, newText, kWriteMessages);
    return run.reached;
  });
}

TEST_P(ConfigFaults, RestoreSurvivesEveryFailureAndKill) {
  forEachFault(GetParam(), [&](const std::string& fault, int when) {
    TempDir dir;
    fs::path home = homeWithOriginal(dir);
    EXPECT_EQ(runDriver(home, "write").message, "ok");
    const std::string newText = readFile(home / "config.toml");
    DriverRun run = runDriver(home, "restore", GetParam(), fault, when);
    if (!run.reached) return false;
    checkAfterFault(home, run, newText, kRestoreMessages);
    if (run.message == "ok") {
      EXPECT_EQ(newestState(home), "restored");
    }
    return true;
  });
}

INSTANTIATE_TEST_SUITE_P(Syscalls, ConfigFaults, ::testing::ValuesIn(kSyscalls));

}  // namespace
}  // namespace zarmo
