#include "integration/chatgpt.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/os.h"
#include "os/powershell.h"

namespace zarmo {

namespace {

constexpr const char* kStorePage = "ms-windows-store://pdp/?ProductId=9PLM9XGG6VKS";
// Without the Store there is no desktop app to start; ChatGPT is its web app there.
constexpr const char* kWebApp = "https://chatgpt.com/";

// Prints "installed" and the package's version.
constexpr const char* kChatGPTDetectScript =
    "$p=Get-AppxPackage -Name 'OpenAI.Codex'; if ($p -and $p.PackageFamilyName -eq "
    "'OpenAI.Codex_2p2nqsd0c76g0') { 'installed ' + $p.Version }";

constexpr const char* kLaunchScript =
    "$p=Get-AppxPackage -Name 'OpenAI.Codex' | Where-Object { $_.PackageFamilyName -eq "
    "'OpenAI.Codex_2p2nqsd0c76g0' } | Select-Object -First 1; if (!$p) { throw 'not installed' }; "
    "$m=Get-AppxPackageManifest -Package $p.PackageFullName; "
    "$id=@($m.Package.Applications.Application)[0].Id; Start-Process explorer.exe -ArgumentList "
    "('shell:AppsFolder\\'+$p.PackageFamilyName+'!'+$id)";

// The app's version as it names itself: a Store package's version has four parts, and the fourth
// is 0 for an app whose own version has three. Anything but digits and dots is no version (it goes
// into a header).
std::string appVersionOf(std::string_view package) {
  if (package.empty() || package.size() > 40 || package.find_first_not_of("0123456789.") != std::string_view::npos) {
    return "";
  }
  std::size_t dots = std::count(package.begin(), package.end(), '.');
  if (dots == 3 && package.ends_with(".0")) package.remove_suffix(2);
  return std::string(package);
}

// What the last finished detection found, kept for the connection check.
struct LastDetection {
  std::mutex mu;
  bool known = false;
  std::string version;
};

LastDetection& lastDetection() {
  static LastDetection last;
  return last;
}

void remember(std::string version) {
  LastDetection& last = lastDetection();
  std::lock_guard lock(last.mu);
  last.known = true;
  last.version = std::move(version);
}

Presence chatGPTPresenceOf(const os::PowerShellResult& run) {
  if (!run.status) return Presence::unknown;
  std::string_view output = run.output;
  if (output != "installed" && !output.starts_with("installed ")) {
    remember("");
    return Presence::missing;
  }
  remember(appVersionOf(output.substr(std::min<std::size_t>(output.size(), 10))));
  return Presence::installed;
}

Presence detect() { return chatGPTPresenceOf(os::powershell(kChatGPTDetectScript)); }

void openStorePage() { (void)os::openURL(kStorePage); }

}  // namespace

Status installChatGPT(const ChatGPTInstallOptions& options) {
  switch (detect()) {
    case Presence::unknown: return fail("无法检查 ChatGPT 的安装状态");
    case Presence::installed: return {};
    case Presence::missing: break;
  }
  if (!os::findProgram("winget.exe")) {
    openStorePage();
    return fail("未检测到 winget，已打开微软商店。完成 ChatGPT 安装后可重新运行；此步尚未完成");
  }
  os::ProgramRun winget{
      .program = "winget.exe",
      .args = {"install", "--id", "9PLM9XGG6VKS", "--source", "msstore", "--exact",
               "--accept-package-agreements", "--accept-source-agreements", "--silent",
               "--disable-interactivity"},
      .deadline = std::chrono::steady_clock::now() + options.wingetTimeout,
  };
  const bool wingetFailed = !os::runProgram(winget).status;
  if (detect() == Presence::installed) return {};
  if (wingetFailed) {
    openStorePage();
    return fail("微软商店自动安装未完成，已打开商店。请核对发布者 OpenAI 并完成安装，再重试");
  }
  return fail("安装命令结束，但尚未检测到 OpenAI 的 ChatGPT，请在商店检查");
}

std::optional<Presence> detectChatGPT(const Context& context) {
  return os::windowsPowerShell(kChatGPTDetectScript, context).transform(chatGPTPresenceOf);
}

std::string chatGPTVersion(const Context& context) {
  // One detection at a time: a second check waits for the first one's answer.
  static std::mutex detecting;
  std::lock_guard running(detecting);
  LastDetection& last = lastDetection();
  {
    std::lock_guard lock(last.mu);
    if (last.known) return last.version;
  }
  Context bounded = context.withTimeout(kAppVersionDetection);
  std::optional<Presence> presence = detectChatGPT(bounded);
  // A failed run is not repeated for every check; a page that went away leaves it to the next.
  if (!presence || (*presence == Presence::unknown && !context.cancelled())) remember("");
  std::lock_guard lock(last.mu);
  return last.version;
}

Status launchChatGPT() { return os::powershell(kLaunchScript).status; }

Status openChatGPT(const Context& context) {
  if (std::optional<Status> launched = os::startStoreApp(kLaunchScript, context)) return *launched;
  return os::openURL(kWebApp, context);
}

}  // namespace zarmo
