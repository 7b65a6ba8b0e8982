// The native shell helpers: owner-only access, the running-client check against real processes,
// and the lexical path cleaning of both platforms.
#include "integration/shell.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "os/path_clean.h"
#include "support/temp_dir.h"

namespace zarmo {
namespace {

namespace fs = std::filesystem;

TEST(ProtectPath, SetsOwnerOnlyBits) {
  test::TempDir dir;
  fs::path file = dir.write("f", "x");
  fs::permissions(file, fs::perms::all);
  fs::permissions(dir.path(), fs::perms::all);
  ASSERT_TRUE(protectPath(file, false));
  ASSERT_TRUE(protectPath(dir.path(), true));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir.path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(protectPath(dir.path() / "missing", false).error().message,
            "无法限制配置文件的访问权限，已停止写入");
}

// Starts a copy of sleep under the given name, so the process table shows that name.
class NamedProcess {
 public:
  NamedProcess(const test::TempDir& dir, const std::string& name) {
    fs::path program = dir.path() / name;
    fs::copy_file("/bin/sleep", program);
    pid_ = fork();
    if (pid_ == 0) {
      execl(program.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Wait until the exec has replaced the name of the forked copy of this test.
    std::string comm = "/proc/" + std::to_string(pid_) + "/comm";
    for (int i = 0; i < 200 && test::readFile(comm) != name.substr(0, 15) + "\n"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~NamedProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

TEST(EnsureClientsClosed, RefusesWhileAClientRunsInAnyLetterCase) {
  struct Case {
    const char* name;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"CC Switch", true}, {"cc-switch", true}, {"chatgpt", true}, {"CODEX.EXE", true},
      {"ChatGPT-helper", false}, {"mycodex", false},
  };
  ASSERT_TRUE(ensureClientsClosed()) << "a client runs on this machine already";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    NamedProcess process(dir, c.name);
    Status status = ensureClientsClosed();
    if (c.refused) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message,
                "请先保存当前任务，完全退出 ChatGPT、Codex 和 CC Switch，再取消勾选安装项重试配置");
    } else {
      EXPECT_TRUE(status);
    }
  }
}

TEST(CleanPath, BothPlatformRules) {
  struct Case {
    const char* path;
    bool windows;
    const char* clean;
  };
  const std::vector<Case> cases = {
      {"C:/Users/张三/.codex/", true, "C:\\Users\\张三\\.codex"},
      {"C:\\Users\\\\a\\.\\b\\..\\c", true, "C:\\Users\\a\\c"},
      {"C:\\..\\x", true, "C:\\x"},
      {"C:\\", true, "C:\\"},
      {"\\\\server\\share\\a\\..", true, "\\\\server\\share\\"},
      {"c:\\Users", true, "c:\\Users"},  // letter case is kept
      {"/home/u//.codex/./", false, "/home/u/.codex"},
      {"/home/u/../../..", false, "/"},
      {"a/../../b", false, "../b"},
      {"", false, "."},
      {"C:\\x\\", false, "C:\\x\\"},  // backslashes are ordinary characters on POSIX
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os::cleanPathWithRule(c.path, c.windows), c.clean) << c.path;
  }
}

}  // namespace
}  // namespace zarmo
