// The HTTP client on WinHTTP in synchronous mode. WinHTTP follows no redirect itself (each hop is
// a request of its own, decided by the caller's policy). Every blocking call is bounded by the
// time left before the deadline; in addition a watcher thread per exchange closes the request
// handle when the context is cancelled, which on Windows ends a blocked WinHTTP call at once
// (Wine ends it only at the call's own timeout). No call starts with the handle once it is
// closed; only a call already under way meets the close, which is what ends it.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "os/http_exchange.h"
#include "os/os.h"
#include "os/windows/wide.h"

namespace zarmo::os {

namespace {

using Clock = std::chrono::steady_clock;

std::string winhttpError(DWORD code) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length > 0 ? trimSpace(fromWide(std::wstring_view(text, length)))
                                   : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  return "WinHTTP: " + message;
}

std::unexpected<Error> lastError() { return fail(winhttpError(GetLastError())); }

struct Handle {
  HINTERNET value = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET h) : value(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (value != nullptr) WinHttpCloseHandle(value);
  }
};

struct URL {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring pathAndQuery;
};

Result<URL> crackURL(const std::string& text) {
  std::wstring wide = toWide(text);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return fail("invalid URL: " + winhttpError(GetLastError()));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return fail("unsupported URL scheme");
  }
  URL url;
  url.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  url.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  url.port = parts.nPort;
  url.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  url.pathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (url.pathAndQuery.empty()) url.pathAndQuery = L"/";
  if (url.host.empty()) return fail("invalid URL: no host");
  return url;
}

struct ProxyChoice {
  DWORD access = WINHTTP_ACCESS_TYPE_NO_PROXY;
  std::wstring server;  // "host:port" of a named proxy
};

// The proxy for one URL: the environment's when any proxy variable is set, otherwise the
// system's settings (automatic detection, a configuration script or the manual setting).
// Loopback goes direct. Chosen per session: Wine ignores a proxy set on a single request.
ProxyChoice chooseProxy(const URL& parts) {
  std::string host = fromWide(parts.host);
  if (isLoopbackHost(host)) return {};
  auto https = proxyVariable("HTTPS_PROXY", "https_proxy");
  auto http = proxyVariable("HTTP_PROXY", "http_proxy");
  if (!https && !http) return {WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, L""};
  auto chosen = parts.secure ? https : http;
  auto noProxy = proxyVariable("NO_PROXY", "no_proxy");
  if (!chosen || (noProxy && bypassedByNoProxy(host, *noProxy))) return {};
  std::string server = *chosen;
  if (auto scheme = server.find("://"); scheme != std::string::npos) server.erase(0, scheme + 3);
  if (auto slash = server.find('/'); slash != std::string::npos) server.erase(slash);
  return {WINHTTP_ACCESS_TYPE_NAMED_PROXY, toWide(server)};
}

// An absolute URL for a Location value, resolved against the URL that answered.
std::string resolveLocation(const std::string& base, const std::string& location) {
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  std::string head = lower(location.substr(0, 8));
  if (head.starts_with("http://") || head.starts_with("https://")) return location;
  std::size_t schemeEnd = base.find("://");
  if (location.starts_with("//")) return base.substr(0, schemeEnd + 1) + location;
  std::size_t pathStart = base.find('/', schemeEnd + 3);
  std::string origin = base.substr(0, pathStart);
  if (location.starts_with('/')) return origin + location;
  std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// One request-reply exchange; it is also the body reader of the final reply.
class Exchange final : public HTTPExchange {
 public:
  Exchange(const Context& context, Clock::time_point deadline)
      : context_(context), deadline_(deadline) {}

  ~Exchange() override {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      closeRequest();
    }
    wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }

  Status send(const HTTPClientRequest& request, const std::string& url) {
    url_ = url;
    auto parts = crackURL(url);
    if (!parts) return fail(parts.error());
    ProxyChoice proxy = chooseProxy(*parts);
    // WinHTTP sends the User-Agent it was opened with; as an extra header it can be mangled on
    // the way through a proxy.
    std::wstring agent;
    for (const auto& [name, value] : request.headers) {
      if (equalFoldASCII(name, "User-Agent")) agent = toWide(value);
    }
    session_.value = WinHttpOpen(
        agent.empty() ? nullptr : agent.c_str(), proxy.access,
        proxy.access == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? proxy.server.c_str() : WINHTTP_NO_PROXY_NAME,
        WINHTTP_NO_PROXY_BYPASS, 0);
    if (session_.value == nullptr) return lastError();
    int remaining = static_cast<int>(std::clamp<std::int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count(), 1,
        INT_MAX));
    connection_.value = WinHttpConnect(session_.value, parts->host.c_str(), parts->port, 0);
    if (connection_.value == nullptr) return lastError();
    std::wstring method = toWide(request.method);
    HINTERNET opened = WinHttpOpenRequest(connection_.value, method.c_str(),
                                          parts->pathAndQuery.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          parts->secure ? WINHTTP_FLAG_SECURE : 0);
    if (opened == nullptr) return lastError();
    // Each blocking call is bounded by the time left, set on the request itself (Wine does not
    // take the session's timeouts over).
    WinHttpSetTimeouts(opened, remaining, remaining, remaining, remaining);
    DWORD responseTimeout = static_cast<DWORD>(remaining);
    WinHttpSetOption(opened, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseTimeout,
                     sizeof responseTimeout);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(opened, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    {
      std::lock_guard lock(mu_);
      request_ = opened;
    }
    watcher_ = std::thread([this] { watch(); });

    std::wstring headers;
    for (const auto& [name, value] : request.headers) {
      if (!equalFoldASCII(name, "User-Agent")) headers += toWide(name + ": " + value + "\r\n");
    }
    HINTERNET handle = liveRequest();
    if (handle == nullptr ||
        !WinHttpSendRequest(handle, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      return callError();
    }
    handle = liveRequest();
    if (handle == nullptr || !WinHttpReceiveResponse(handle, nullptr)) return callError();
    return {};
  }

  int status() override {
    DWORD code = 0;
    DWORD size = sizeof code;
    HINTERNET handle = liveRequest();
    if (handle == nullptr) return 0;
    WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX);
    return static_cast<int>(code);
  }

  std::optional<std::string> header(DWORD query) {
    wchar_t buffer[4096];
    DWORD size = sizeof buffer;
    HINTERNET handle = liveRequest();
    if (handle == nullptr || !WinHttpQueryHeaders(handle, query, WINHTTP_HEADER_NAME_BY_INDEX, buffer, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return std::nullopt;
    }
    return fromWide(std::wstring_view(buffer, size / sizeof(wchar_t)));
  }

  std::optional<std::string> redirectTarget() override {
    auto location = header(WINHTTP_QUERY_LOCATION);
    if (!location) return std::nullopt;
    return resolveLocation(url_, *location);
  }

  std::optional<std::int64_t> contentLength() override {
    auto text = header(WINHTTP_QUERY_CONTENT_LENGTH);
    std::int64_t length = 0;
    if (!text) return std::nullopt;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
    if (error != std::errc() || end != text->data() + text->size() || length < 0) return std::nullopt;
    declaredLength_ = length;
    return length;
  }

  Result<std::size_t> read(std::span<char> buffer) override {
    DWORD count = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1 << 20));
    HINTERNET handle = liveRequest();
    if (handle == nullptr || !WinHttpReadData(handle, buffer.data(), want, &count)) return callError();
    received_ += count;
    // WinHTTP can report a connection that closed early as the end of the body.
    if (count == 0 && declaredLength_ && received_ < *declaredLength_) {
      return fail("the connection closed before the end of the body");
    }
    return static_cast<std::size_t>(count);
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    while (!finished_) {
      if (context_.cancelled() || Clock::now() >= deadline_) {
        aborted_ = Clock::now() >= deadline_ ? "the request timed out" : "the request was cancelled";
        closeRequest();
        return;
      }
      wake_.wait_until(lock, std::min(deadline_, Clock::now() + std::chrono::milliseconds(100)));
    }
  }

  // The request handle for the next call, or null once the watcher has closed it: WinHTTP allows
  // no call on a closed handle, from any thread, and its value may already name a new handle.
  HINTERNET liveRequest() {
    std::lock_guard lock(mu_);
    return request_;
  }

  // The error of a failed WinHTTP call; after an abort, the abort's reason.
  std::unexpected<Error> callError() {
    DWORD code = GetLastError();
    std::lock_guard lock(mu_);
    if (!aborted_.empty()) return fail(aborted_);
    return fail(winhttpError(code));
  }

  void closeRequest() {  // with mu_ held
    if (request_ != nullptr) WinHttpCloseHandle(request_);
    request_ = nullptr;
  }

  Context context_;
  Clock::time_point deadline_;
  Handle session_;
  Handle connection_;
  HINTERNET request_ = nullptr;  // guarded by mu_: set to null when closed
  std::mutex mu_;
  std::condition_variable wake_;
  bool finished_ = false;
  std::string aborted_;
  std::string url_;
  std::thread watcher_;
  std::optional<std::int64_t> declaredLength_;
  std::int64_t received_ = 0;
};

}  // namespace

Status checkHTTPURL(const std::string& url) {
  if (auto parts = crackURL(url); !parts) return fail(parts.error());
  return {};
}

Result<std::unique_ptr<HTTPExchange>> startHTTPExchange(const Context& context,
                                                        Clock::time_point deadline,
                                                        const HTTPClientRequest& request,
                                                        const std::string& url,
                                                        HTTPFailure* failure) {
  auto exchange = std::make_unique<Exchange>(context, deadline);
  if (auto sent = exchange->send(request, url); !sent) {
    if (failure != nullptr) *failure = HTTPFailure::other;
    return fail(sent.error());
  }
  return std::unique_ptr<HTTPExchange>(std::move(exchange));
}

}  // namespace zarmo::os
