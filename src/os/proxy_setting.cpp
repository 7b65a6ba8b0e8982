/*
 * Tells in words which proxy applies to a URL, which is first cut down to its scheme and host. A
 * loopback host is answered before any variable is read, and the system setting is asked only when
 * neither proxy variable is set. NO_PROXY counts only once a proxy has been chosen.
 */
#include "os/proxy_setting.h"

#include <string_view>

#include "base/redactor.h"
#include "base/text.h"
#include "os/http_exchange.h"

namespace zarmo::os {
namespace {

struct ProxyTarget {
  bool secure = false;
  std::string host;
};

// Only the scheme and the host matter here; a URL that has neither leaves the host empty.
ProxyTarget proxyTargetOf(std::string_view url) {
  ProxyTarget target;
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return target;
  target.secure = equalFoldASCII(url.substr(0, scheme), "https");
  std::string authority = redactURL(url.substr(scheme + 3));  // user info gone, to its last "@"
  authority.erase(std::min(authority.find_first_of("/?#"), authority.size()));
  if (authority.starts_with('[')) {
    // Brackets stay and the port goes: "[::1]:8080" becomes "[::1]". Without a "]", npos + 1 wraps
    // to 0 and the host ends up empty.
    authority.erase(std::min(authority.find(']') + 1, authority.size()));
  } else {
    authority.erase(std::min(authority.find(':'), authority.size()));
  }
  target.host = authority;
  return target;
}

}  // namespace

Result<std::string> proxyFor(const std::string& url) {
  ProxyTarget target = proxyTargetOf(url);
  if (isLoopbackHost(target.host)) return std::string("直连（本机地址）");
  auto https = proxyVariable("HTTPS_PROXY", "https_proxy");
  auto http = proxyVariable("HTTP_PROXY", "http_proxy");
  if (!https && !http) return detail::systemProxySetting();
  auto chosen = target.secure ? https : http;
  // With only the HTTPS variable set, an http URL ends here; the system setting is not asked.
  if (!chosen) return std::string("直连（代理变量未覆盖此协议）");
  if (auto noProxy = proxyVariable("NO_PROXY", "no_proxy");
      noProxy && bypassedByNoProxy(target.host, *noProxy)) {
    return std::string("直连（NO_PROXY 排除此地址）");
  }
  return "代理 " + redactURL(*chosen) + "（来自代理环境变量）";
}

}  // namespace zarmo::os
