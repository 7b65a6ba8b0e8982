#include "integration/chatgpt.h"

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

constexpr const char* kChatGPTDetectScript =
    "$p=Get-AppxPackage -Name 'OpenAI.Codex'; if ($p -and $p.PackageFamilyName -eq "
    "'OpenAI.Codex_2p2nqsd0c76g0') { 'installed' }";

constexpr const char* kLaunchScript =
    "$p=Get-AppxPackage -Name 'OpenAI.Codex' | Where-Object { $_.PackageFamilyName -eq "
    "'OpenAI.Codex_2p2nqsd0c76g0' } | Select-Object -First 1; if (!$p) { throw 'not installed' }; "
    "$m=Get-AppxPackageManifest -Package $p.PackageFullName; "
    "$id=@($m.Package.Applications.Application)[0].Id; Start-Process explorer.exe -ArgumentList "
    "('shell:AppsFolder\\'+$p.PackageFamilyName+'!'+$id)";

Presence chatGPTPresenceOf(const os::PowerShellResult& run) {
  if (!run.status) return Presence::unknown;
  return run.output == "installed" ? Presence::installed : Presence::missing;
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

Status launchChatGPT() { return os::powershell(kLaunchScript).status; }

Status openChatGPT(const Context& context) {
  if (std::optional<Status> launched = os::startStoreApp(kLaunchScript, context)) return *launched;
  return os::openURL(kWebApp, context);
}

}  // namespace zarmo
