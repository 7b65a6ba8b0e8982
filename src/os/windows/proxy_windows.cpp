// The system's proxy settings as WinHTTP's automatic proxy mode (the client's choice when no proxy
// variable is set) takes them: the current user's manual proxy, automatic detection and
// configuration script. A configuration script is named, not run: running it could take long.
#include <windows.h>
#include <winhttp.h>

#include <string>
#include <vector>

#include "base/redactor.h"
#include "os/proxy_setting.h"
#include "os/windows/system_error.h"
#include "os/windows/wide.h"

namespace zarmo::os::detail {
namespace {

// The strings of the settings record belong to the caller, who frees them with GlobalFree.
struct IEProxyConfig {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG value{};
  ~IEProxyConfig() {
    for (LPWSTR text : {value.lpszProxy, value.lpszProxyBypass, value.lpszAutoConfigUrl}) {
      if (text != nullptr) GlobalFree(text);
    }
  }
};

std::string proxyTextOf(LPWSTR text) { return text == nullptr ? std::string() : fromWide(text); }

}  // namespace

Result<std::string> systemProxySetting() {
  IEProxyConfig config;
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config.value)) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return std::string("直连（系统未设置代理）");
    return fail(systemErrorText(code));
  }
  std::vector<std::string> parts;
  if (config.value.fAutoDetect) parts.push_back("自动检测代理");
  if (std::string script = proxyTextOf(config.value.lpszAutoConfigUrl); !script.empty()) {
    parts.push_back("代理脚本 " + redactURL(script));
  }
  if (std::string proxy = proxyTextOf(config.value.lpszProxy); !proxy.empty()) {
    parts.push_back("代理 " + redactURL(proxy));
  }
  if (parts.empty()) return std::string("直连（系统未设置代理）");
  std::string out = "系统设置：";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? "；" : "") + parts[i];
  return out;
}

}  // namespace zarmo::os::detail
