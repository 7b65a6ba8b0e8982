/*
 * Looks for CC Switch in the Windows uninstall registry through PowerShell and, when no accepted
 * release is there, downloads the pinned MSI and runs it. installCCSwitch detects, picks an
 * installer, refuses one without a usable digest, downloads and verifies it, runs msiexec.exe,
 * then detects again. That last detection decides success, not the exit code alone. detectCCSwitch
 * runs the same script and parser under the caller's context, only to report what is there.
 */
#include "integration/ccswitch.h"

#include <filesystem>

#include "base/context.h"
#include "base/path.h"
#include "base/text.h"
#include "base/version.h"
#include "integration/download.h"
#include "os/os.h"
#include "os/powershell.h"

namespace zarmo {

namespace {

// Casting to [version] compares part by part, so 4.0.9 ranks below 4.0.50, where a text comparison
// would rank it above. The anchored pattern keeps out longer names that merely contain CC Switch.
constexpr const char* kCCSwitchDetectScript =
    "$roots=@('HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*',"
    "'HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*',"
    "'HKLM:\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*'); "
    "$c=@(Get-ItemProperty $roots -ErrorAction SilentlyContinue | Where-Object { $_.DisplayName "
    "-match '^CC[ -]Switch$' }); "
    "if ($c | Where-Object { [version]$_.DisplayVersion -ge [version]'" ZARMO_CCSWITCH_VERSION "' }) "
    "{ 'installed' }; $c | ForEach-Object { 'version ' + $_.DisplayVersion }";

// downloadFile applies this to a cached copy as well as to the response; a file of exactly this
// size still passes.
constexpr std::int64_t kInstallerByteLimit = 157286400;  // 150 MiB
// Windows Installer exit codes that are not a plain 0.
constexpr std::uint32_t kRebootRequired = 3010;    // ERROR_SUCCESS_REBOOT_REQUIRED
constexpr std::uint32_t kRebootInitiated = 1641;   // ERROR_SUCCESS_REBOOT_INITIATED
constexpr std::uint32_t kInstallRunning = 1618;    // ERROR_INSTALL_ALREADY_RUNNING

struct Installer {
  std::string fileName;
  std::string sha256;
};

Installer chooseInstaller(const CCSwitchSource& source) {
  auto arch = os::environmentVariable("PROCESSOR_ARCHITEW6432");
  if (arch && equalFoldASCII(*arch, "ARM64")) {
    return {"CC-Switch-v" ZARMO_CCSWITCH_VERSION "-Windows-arm64.msi", source.sha256Arm64};
  }
  return {"CC-Switch-v" ZARMO_CCSWITCH_VERSION "-Windows.msi", source.sha256X64};
}

// An empty digest must stop here, because downloadFile skips its hash check when given none.
// Upper-case hex is refused too, since the digests are later compared as plain text.
bool isPinnedDigest(const std::string& digest) {
  return digest.size() == 64 &&
         digest.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The detection prints "installed" first when a release this step accepts is there, then a line
// "version X" for every CC Switch entry it found.
CCSwitchPresence ccSwitchPresenceOf(const os::PowerShellResult& run) {
  CCSwitchPresence presence;
  if (!run.status) return presence;
  presence.known = true;
  std::string_view rest = run.output;
  for (bool first = true; !rest.empty(); first = false) {
    // Without a final newline, end is npos and substr takes the whole remainder, so the last line
    // is still read. "installed\nversion 4.0.50" gives installed = true and versions {"4.0.50"}.
    std::size_t end = rest.find('\n');
    std::string line = trimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (first && line == "installed") presence.installed = true;
    if (line.starts_with("version ")) presence.versions.push_back(trimSpace(line.substr(8)));
  }
  return presence;
}

// A failed detection run is never read as "missing".
Result<bool> detectInstalled() {
  os::PowerShellResult run = os::powershell(kCCSwitchDetectScript);
  if (!run.status) return fail(run.status.error());
  return ccSwitchPresenceOf(run).installed;
}

Result<std::filesystem::path> downloadFolder() {
  auto cache = os::cacheFolder();
  if (!cache) return fail(cache.error());
  std::filesystem::path folder = *cache / "ZarmoCodexInstaller" / "downloads";
  if (Status made = os::createFolders(folder); !made) return fail(made.error());
  return folder;
}

}  // namespace

std::optional<CCSwitchPresence> detectCCSwitch(const Context& context) {
  // A run that failed still yields a value, with known left false; only nullopt passes through
  // untouched.
  return os::windowsPowerShell(kCCSwitchDetectScript, context).transform(ccSwitchPresenceOf);
}

Status installCCSwitch(const Progress& progress, const CCSwitchSource& source) {
  auto installed = detectInstalled();
  if (!installed) return fail("无法检查 CC Switch 的安装状态");
  if (*installed) return {};

  Installer installer = chooseInstaller(source);
  if (!isPinnedDigest(installer.sha256)) {
    return fail("此版本未内置 CC Switch 安装包的 SHA-256 校验值，已停止安装");
  }
  auto folder = downloadFolder();
  if (!folder) return fail(folder.error());
  const std::filesystem::path destination = *folder / pathFromUTF8(installer.fileName);

  // Started after the first detection, so PowerShell's time there does not shorten the download
  // and install.
  const Context deadline = Context().withTimeout(source.deadline);
  progress("正在从 CC Switch 官方 GitHub 下载 v" ZARMO_CCSWITCH_VERSION "，并校验 SHA-256");
  if (Status downloaded = downloadFile(deadline, source.downloadBase + installer.fileName,
                                       destination, installer.sha256, kInstallerByteLimit);
      !downloaded) {
    return downloaded;
  }
  progress("官方安装包校验通过，正在安装；如系统请求授权，请在 Windows 确认");
  os::ProgramResult run = os::runProgram({
      .program = "msiexec.exe",
      .args = {"/i", pathToUTF8(destination), "/passive", "/norestart"},
      .deadline = deadline.deadline(),
      .showWindow = true,
  });
  // Must precede the general failure test, which would also catch 1618 and give the less helpful
  // message.
  if (!run.status && run.exitCode == kInstallRunning) {
    return fail("Windows 正在进行另一项安装，请等它完成后再重试安装 CC Switch");
  }
  // The two reboot codes go on to the detection below.
  if (!run.status && run.exitCode != kRebootRequired && run.exitCode != kRebootInitiated) {
    return fail("CC Switch 安装未完成或被取消，请检查系统安装窗口后重试");
  }
  auto after = detectInstalled();
  // A detection that fails to run counts as not installed here.
  if (!after || !*after) {
    return fail("安装程序结束，但尚未检测到 CC Switch " ZARMO_CCSWITCH_VERSION "+，请检查安装结果");
  }
  return {};
}

}  // namespace zarmo
