// installCCSwitch against fake powershell.exe and msiexec.exe first on PATH and a local download
// server, with the download location and digests of a test source.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "integration/ccswitch.h"
#include "os/sha256.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace zarmo {
namespace {

using namespace std::chrono_literals;
using test::CannedReply;
using test::ReceivedRequest;

// The test server answers under the same path and file names that the installer code asks for, so
// a change of release must be made here too.
constexpr const char* kRelease = "/releases/v4.0.50/";
constexpr const char* kX64 = "CC-Switch-v4.0.50-Windows.msi";
constexpr const char* kArm64 = "CC-Switch-v4.0.50-Windows-arm64.msi";
constexpr const char* kDownloading = "正在从 CC Switch 官方 GitHub 下载 v4.0.50，并校验 SHA-256";
constexpr const char* kInstalling = "官方安装包校验通过，正在安装；如系统请求授权，请在 Windows 确认";
// The two bodies differ, so a download of the wrong architecture would also fail its digest.
const std::string kX64Bytes = "x64 installer\n";
const std::string kArm64Bytes = "arm64 installer\n";

// A missing program at the first detection and the given one at the second.
constexpr const char* kAppearsAfterInstall = "when call 1\nexit 0\nwhen call 2\nstdout installed";

// Each test scripts the fake programs, starts the server with serve() and calls run(). It then
// judges the result by the status, the progress texts, the recorded program calls and the requests
// the server received.
class CCSwitchTest : public ::testing::Test {
 protected:
  CCSwitchTest() {
    fakes_.install("powershell.exe");
    fakes_.install("msiexec.exe");
    fakes_.activate();
  }

  // The delay is captured by value because the handler is called after serve() has returned. Any
  // target but the two installers gets a 404.
  void serve(std::chrono::milliseconds delay = 0ms) {
    server_ = std::make_unique<test::TestServer>([delay](const ReceivedRequest& request) {
      CannedReply reply;
      reply.delay = delay;
      if (request.target == std::string(kRelease) + kArm64) {
        reply.body = kArm64Bytes;
      } else if (request.target == std::string(kRelease) + kX64) {
        reply.body = kX64Bytes;
      } else {
        reply.status = 404;
      }
      return reply;
    });
    // The base can be set only once the server exists, since it is built from the server's own
    // URL.
    source_.downloadBase = server_->url(kRelease);
  }

  Status run() {
    return installCCSwitch([this](const std::string& text) { progress_.push_back(text); }, source_);
  }

  std::filesystem::path downloads() const { return cache_.path() / "ZarmoCodexInstaller" / "downloads"; }
  // Counts zero when serve() was not called and there is no server.
  std::size_t requests() const { return server_ ? server_->requests().size() : 0; }

  test::FakePrograms fakes_;
  test::TempDir cache_;
  // Points the cache at the temporary folder. It is declared after cache_ because it needs that
  // path, and is undone before cache_ is destroyed.
  test::ScopedEnv cacheEnv_{"XDG_CACHE_HOME", pathToUTF8(cache_.path())};
  // Cleared so that the machine running the tests does not choose the architecture. The proxy
  // variables below are cleared so that requests reach the local server directly.
  test::ScopedEnv archEnv_{"PROCESSOR_ARCHITEW6432", std::nullopt};
  test::ScopedEnv noProxy_{"HTTP_PROXY", std::nullopt};
  test::ScopedEnv noProxyLower_{"http_proxy", std::nullopt};
  std::unique_ptr<test::TestServer> server_;
  CCSwitchSource source_{.downloadBase = "http://127.0.0.1:9/unused/",
                         .sha256X64 = digest(kX64Bytes),
                         .sha256Arm64 = digest(kArm64Bytes)};
  std::vector<std::string> progress_;
};

TEST_F(CCSwitchTest, AlreadyInstalledDoesNothingElse) {
  serve();
  fakes_.scenario("powershell.exe", "stdout installed");
  ASSERT_TRUE(run());
  EXPECT_EQ(fakes_.calls("powershell.exe").size(), 1u);
  EXPECT_TRUE(fakes_.calls("msiexec.exe").empty());
  EXPECT_TRUE(progress_.empty());
  EXPECT_EQ(requests(), 0u);
  // Not even the cache folder is made when the program is already there.
  EXPECT_FALSE(std::filesystem::exists(cache_.path() / "ZarmoCodexInstaller"));
}

TEST_F(CCSwitchTest, RefusesToStartWithoutAnswerOrDigest) {
  serve();
  struct {
    const char* name;
    const char* detection;
    std::string x64Digest;
    const char* message;
  } cases[] = {
      {"detection fails", "stdout installed\nexit 1", digest(kX64Bytes), "无法检查 CC Switch 的安装状态"},
      {"no pinned digest", "exit 0", "", "此版本未内置 CC Switch 安装包的 SHA-256 校验值，已停止安装"},
      {"digest not in canonical form", "exit 0", "ABC",
       "此版本未内置 CC Switch 安装包的 SHA-256 校验值，已停止安装"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.scenario("powershell.exe", c.detection);
    source_.sha256X64 = c.x64Digest;
    Status status = run();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, c.message);
  }
  // Checked once after the loop, which covers all three cases, since calls, progress and requests
  // add up across them.
  EXPECT_TRUE(fakes_.calls("msiexec.exe").empty());
  EXPECT_TRUE(progress_.empty());
  EXPECT_EQ(requests(), 0u);
  EXPECT_FALSE(std::filesystem::exists(cache_.path() / "ZarmoCodexInstaller"));
}

TEST_F(CCSwitchTest, DownloadsVerifiesAndInstallsIntoThePrivateCache) {
  serve();
  fakes_.scenario("powershell.exe", kAppearsAfterInstall);
  ASSERT_TRUE(run()) << progress_.size();

  EXPECT_EQ(progress_, (std::vector<std::string>{kDownloading, kInstalling}));
  auto fetched = server_->requests();
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].target, std::string(kRelease) + kX64);
  const auto destination = downloads() / kX64;
  EXPECT_EQ(test::readFile(destination), kX64Bytes);
  // Both the downloads folder and its parent must be open to the owner alone, mode 0700.
  for (const auto& folder : {downloads(), downloads().parent_path()}) {
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
  auto installs = fakes_.calls("msiexec.exe");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0],
            (std::vector<std::string>{"/i", pathToUTF8(destination), "/passive", "/norestart"}));
  // One detection before the download and one after the installer. The script reports the program
  // only at the second, so success depends on asking again.
  EXPECT_EQ(fakes_.calls("powershell.exe").size(), 2u);
}

TEST_F(CCSwitchTest, ArchitectureChoosesTheInstaller) {
  serve();
  struct {
    std::optional<std::string> arch;
    const char* file;
  } cases[] = {{std::nullopt, kX64}, {"AMD64", kX64}, {"ARM64", kArm64}, {"arm64", kArm64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arch.value_or("unset"));
    test::ScopedEnv arch("PROCESSOR_ARCHITEW6432", c.arch);
    // Without this, the second x64 case would reuse the verified file of the first and send no
    // request, and back() would show an older one.
    std::filesystem::remove_all(downloads());
    fakes_.scenario("powershell.exe", "exit 0");  // never detected: every case installs
    fakes_.scenario("msiexec.exe", "exit 0");
    Status status = run();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "安装程序结束，但尚未检测到 CC Switch 4.0.50+，请检查安装结果");
    EXPECT_EQ(server_->requests().back().target, std::string(kRelease) + c.file);
    EXPECT_EQ(fakes_.calls("msiexec.exe").back()[1], pathToUTF8(downloads() / c.file));
  }
}

// Exit code 3010 (success, restart needed) cannot be produced here; the Windows build's test
// under Wine covers it.
TEST_F(CCSwitchTest, InstallerOutcomes) {
  serve();
  struct {
    const char* msiexec;
    const char* detection;
    std::optional<std::string> error;
    // A failed installer ends the run after the first detection. One that exits with 0 is followed
    // by a second, whose own failure is reported as not detected.
    std::size_t detections;
  } cases[] = {
      {"exit 66", kAppearsAfterInstall, "CC Switch 安装未完成或被取消，请检查系统安装窗口后重试", 1},
      {"exit 0", "when call 1\nexit 0\nwhen call 2\nexit 1",
       "安装程序结束，但尚未检测到 CC Switch 4.0.50+，请检查安装结果", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.msiexec) + " / " + c.detection);
    // New fakes for each case start with no recorded calls, so "when call 1" applies again and the
    // count below is this case's own.
    test::FakePrograms fakes;
    fakes.install("powershell.exe");
    fakes.install("msiexec.exe");
    fakes.scenario("powershell.exe", c.detection);
    fakes.scenario("msiexec.exe", c.msiexec);
    fakes.activate();
    Status status = run();
    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message, *c.error);
    } else {
      EXPECT_TRUE(status) << status.error().message;
    }
    EXPECT_EQ(fakes.calls("powershell.exe").size(), c.detections);
  }
}

TEST_F(CCSwitchTest, ReusesAVerifiedInstallerAndReplacesAStaleOne) {
  serve();
  fakes_.scenario("powershell.exe", "exit 0");
  fakes_.scenario("msiexec.exe", "exit 66");
  std::filesystem::create_directories(downloads());
  {
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // run() reads them.
    std::ofstream(downloads() / kX64, std::ios::binary) << kX64Bytes;
  }
  // Exit code 66 makes each run fail at the installer, after the download step this test is about.
  ASSERT_FALSE(run());
  EXPECT_EQ(requests(), 0u);
  // The download text is reported even though the file on disk was reused and nothing was
  // requested.
  EXPECT_EQ(progress_, (std::vector<std::string>{kDownloading, kInstalling}));

  {
    // These bytes do not match the digest, so the file is fetched once and replaced.
    std::ofstream(downloads() / kX64, std::ios::binary) << "stale";
  }
  ASSERT_FALSE(run());
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(test::readFile(downloads() / kX64), kX64Bytes);
}

TEST_F(CCSwitchTest, DownloadErrorsPassThroughAndNothingIsRun) {
  serve();
  fakes_.scenario("powershell.exe", "exit 0");
  source_.downloadBase = server_->url("/missing/");
  Status status = run();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "官方下载返回 HTTP 404，未执行安装");
  // The installing text is missing because it is reported only after the download has been
  // verified.
  EXPECT_EQ(progress_, std::vector<std::string>{kDownloading});
  EXPECT_TRUE(fakes_.calls("msiexec.exe").empty());
}

TEST_F(CCSwitchTest, DownloadAndInstallerShareOneDeadline) {
  // The download uses 1 s of the 1.6 s; the installer, which would need 1.2 s on its own
  // deadline, is stopped when the shared one passes.
  serve(1000ms);
  source_.deadline = 1600ms;
  fakes_.scenario("powershell.exe", kAppearsAfterInstall);
  // 1000 ms and 1200 ms make 2200 ms, past the shared 1600 ms, while 1200 ms alone would fit. The
  // second detection would report success, so only the deadline can fail this run.
  fakes_.scenario("msiexec.exe", "sleep 1200");
  Status status = run();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "CC Switch 安装未完成或被取消，请检查系统安装窗口后重试");
  // The installer was started, so the time ran out during the install and not during the download.
  EXPECT_EQ(fakes_.calls("msiexec.exe").size(), 1u);
}

}  // namespace
}  // namespace zarmo
