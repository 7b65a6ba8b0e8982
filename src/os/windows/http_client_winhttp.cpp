// The HTTP client on WinHTTP in asynchronous mode. WinHTTP follows no redirect itself (each hop is
// a request of its own, decided by the caller's policy).
//
// Each call on the request handle (send, receive, query, read) is started from the caller's thread
// and completes through the status callback, which may run on any thread, or on the caller's
// thread inside the call itself. The caller waits for the completion, the deadline or the
// context's cancellation, whichever comes first; the latter two close the request handle, which
// is how WinHTTP cancels a call in asynchronous mode. Handles are used and closed only by whoever
// drives the exchange, one call at a time, never by another thread, so no call meets a closed
// handle. What the callback touches (the completion, the headers and body being sent, the read
// buffer) lives in a shared state that WinHTTP keeps alive until the handle's closing
// notification, the last callback it makes for that handle.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/loopback.h"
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

// How long a wait goes before it looks at the context again (it has no way to wake a waiter).
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

// The largest single read handed to WinHTTP.
constexpr std::size_t kMaxRead = 1 << 20;

// What a failed WinHTTP call means to callers that explain failures; `replied` says whether the
// reply's status line had arrived.
HTTPFailure classify(DWORD code, bool replied) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return HTTPFailure::unreachable;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return replied ? HTTPFailure::other : HTTPFailure::unreachable;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return HTTPFailure::tls;
    case ERROR_WINHTTP_TIMEOUT:
      return HTTPFailure::timeout;
    default:
      return HTTPFailure::other;
  }
}

// How the call under way on a request ended, as its completion notification said.
struct Completion {
  DWORD status = 0;  // the WINHTTP_CALLBACK_STATUS_* value
  DWORD error = 0;   // with REQUEST_ERROR: the call's error code
  DWORD bytes = 0;   // with DATA_AVAILABLE and READ_COMPLETE: the byte count
};

// What the status callback shares with an exchange; the request handle carries its address as
// its context value. `heldByWinHTTP` keeps it alive from then until the handle's closing
// notification, so that a completion arriving after the exchange gave up on a call (or was
// destroyed) still lands in live memory, and the headers, body and read buffer WinHTTP may still
// use stay valid.
struct CallState {
  std::mutex mu;
  std::condition_variable completed;
  std::optional<Completion> completion;  // of the call under way
  std::shared_ptr<CallState> heldByWinHTTP;
  std::wstring headers;
  std::string body;
  std::vector<char> buffer;
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  // Only the request handle has a context; nothing is awaited on the session or connection.
  if (context == 0) return;
  auto* state = reinterpret_cast<CallState*>(context);
  std::shared_ptr<CallState> released;  // perhaps the last reference: dropped after the lock
  {
    std::lock_guard lock(state->mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        released = std::move(state->heldByWinHTTP);
        return;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        state->completion = Completion{status};
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        state->completion = Completion{status, 0, *static_cast<const DWORD*>(info)};
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        state->completion = Completion{status, 0, length};
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        state->completion = Completion{status, static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError};
        break;
      default:
        return;
    }
  }
  state->completed.notify_all();
}

// One request-reply exchange; it is also the body reader of the final reply.
class Exchange final : public HTTPExchange {
 public:
  Exchange(const Context& context, Clock::time_point deadline)
      : context_(context), deadline_(deadline), state_(std::make_shared<CallState>()) {}

  ~Exchange() override { closeRequest(); }  // then the connection, then the session

  Status send(const HTTPClientRequest& request, const std::string& url) {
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
        WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (session_.value == nullptr) return callFailed(GetLastError());
    // Set before the connection and request are made, which inherit it.
    if (WinHttpSetStatusCallback(session_.value, onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return callFailed(GetLastError());
    }
    connection_.value = WinHttpConnect(session_.value, parts->host.c_str(), parts->port, 0);
    if (connection_.value == nullptr) return callFailed(GetLastError());
    std::wstring method = toWide(request.method);
    request_ = WinHttpOpenRequest(connection_.value, method.c_str(), parts->pathAndQuery.c_str(),
                                  nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                  parts->secure ? WINHTTP_FLAG_SECURE : 0);
    if (request_ == nullptr) return callFailed(GetLastError());
    auto context = reinterpret_cast<DWORD_PTR>(state_.get());
    state_->heldByWinHTTP = state_;
    if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      DWORD code = GetLastError();
      state_->heldByWinHTTP.reset();
      return callFailed(code);
    }
    setOptions();

    std::wstring& headers = state_->headers;
    for (const auto& [name, value] : request.headers) {
      if (!equalFoldASCII(name, "User-Agent")) headers += toWide(name + ": " + value + "\r\n");
    }
    if (request.body.size() > MAXDWORD) return fail("the request body is too large");
    state_->body = request.body;
    auto bodySize = static_cast<DWORD>(state_->body.size());
    auto sent = await([&] {
      return WinHttpSendRequest(request_, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                static_cast<DWORD>(headers.size()),
                                bodySize == 0 ? WINHTTP_NO_REQUEST_DATA : state_->body.data(), bodySize,
                                bodySize, context);
    });
    if (!sent) return fail(sent.error());
    auto received = await([&] { return WinHttpReceiveResponse(request_, nullptr); });
    if (!received) return fail(received.error());
    return readHeaders();
  }

  HTTPFailure failure() const { return failure_; }

  int status() override { return status_; }
  std::optional<std::int64_t> contentLength() override { return contentLength_; }
  std::optional<std::string> location() override { return location_; }
  std::string contentEncoding() override { return contentEncoding_; }
  std::string retryAfter() override { return retryAfter_; }

  Result<std::size_t> read(std::span<char> buffer) override {
    if (buffer.empty()) return std::size_t{0};
    if (request_ == nullptr) return fail(aborted_);
    // Asking first makes the read complete as soon as anything has arrived.
    if (available_ == 0) {
      auto data = await([&] { return WinHttpQueryDataAvailable(request_, nullptr); });
      if (!data) return fail(data.error());
      available_ = data->bytes;
    }
    DWORD want = static_cast<DWORD>(std::min(buffer.size(), kMaxRead));
    if (available_ > 0) want = std::min(want, available_);
    if (state_->buffer.size() < want) state_->buffer.resize(want);
    auto done = await([&] { return WinHttpReadData(request_, state_->buffer.data(), want, nullptr); });
    if (!done) return fail(done.error());
    DWORD count = std::min(done->bytes, want);
    std::memcpy(buffer.data(), state_->buffer.data(), count);
    available_ -= std::min(available_, count);
    received_ += count;
    // WinHTTP can report a connection that closed early as the end of the body.
    if (count == 0 && contentLength_ && received_ < *contentLength_) {
      return fail("the connection closed before the end of the body");
    }
    return static_cast<std::size_t>(count);
  }

 private:
  void setOptions() {
    // WinHTTP's own timeouts never end a call before the deadline does; they are set on the
    // request itself, as Wine does not take the session's over.
    int remaining = static_cast<int>(std::clamp<std::int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count(), 1, INT_MAX));
    WinHttpSetTimeouts(request_, remaining, remaining, remaining, remaining);
    DWORD responseTimeout = static_cast<DWORD>(remaining);
    WinHttpSetOption(request_, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseTimeout,
                     sizeof responseTimeout);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request_, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    // WINHTTP_OPTION_DECOMPRESSION stays off: WinHTTP's own decoding promises no bound on what it
    // holds, and the caller's layer decodes as it reads.
  }

  // The status, length and redirect target, read once while the handle is certainly open.
  Status readHeaders() {
    DWORD code = 0;
    DWORD size = sizeof code;
    if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX) ||
        code == 0) {
      return fail("WinHTTP: the reply has no status code");
    }
    status_ = static_cast<int>(code);
    location_ = header(WINHTTP_QUERY_LOCATION);
    contentEncoding_ = header(WINHTTP_QUERY_CONTENT_ENCODING).value_or("");
    retryAfter_ = trimSpace(header(WINHTTP_QUERY_RETRY_AFTER).value_or(""));
    if (auto text = header(WINHTTP_QUERY_CONTENT_LENGTH)) {
      std::int64_t length = 0;
      auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
      if (error == std::errc() && end == text->data() + text->size() && length >= 0) contentLength_ = length;
    }
    return {};
  }

  // The first header of the kind, whatever its length (a Location may be long): a buffer too
  // small is answered with ERROR_INSUFFICIENT_BUFFER and the size it needs, in bytes.
  std::optional<std::string> header(DWORD query) {
    std::wstring buffer(1024, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    BOOL done = WinHttpQueryHeaders(request_, query, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &size,
                                    WINHTTP_NO_HEADER_INDEX);
    if (!done && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      buffer.assign(size / sizeof(wchar_t) + 1, L'\0');
      size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
      done = WinHttpQueryHeaders(request_, query, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &size,
                                 WINHTTP_NO_HEADER_INDEX);
    }
    if (!done) return std::nullopt;
    return fromWide(std::wstring_view(buffer.data(), size / sizeof(wchar_t)));
  }

  // Starts a call on the request handle and waits for its completion. The deadline or the
  // context's cancellation closes the handle instead and ends the exchange.
  template <class Start>
  Result<Completion> await(Start start) {
    if (auto ended = checkEnded(); !ended) return fail(ended.error());
    {
      std::lock_guard lock(state_->mu);
      state_->completion.reset();
    }
    if (!start()) return callFailed(GetLastError());
    std::unique_lock lock(state_->mu);
    while (!state_->completion) {
      if (Clock::now() >= deadline_ || context_.cancelled()) {
        lock.unlock();
        return fail(checkEnded().error());
      }
      state_->completed.wait_until(lock, std::min(deadline_, Clock::now() + kCancelPoll));
    }
    Completion done = *state_->completion;
    lock.unlock();
    if (done.status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return callFailed(done.error);
    return done;
  }

  // Past the deadline or cancelled: closes the request handle and fails with the reason.
  Status checkEnded() {
    bool late = Clock::now() >= deadline_;
    if (!late && !context_.cancelled()) return {};
    failure_ = late ? HTTPFailure::timeout : HTTPFailure::cancelled;
    aborted_ = late ? "the request timed out" : "the request was cancelled";
    closeRequest();
    return fail(aborted_);
  }

  std::unexpected<Error> callFailed(DWORD code) {
    failure_ = classify(code, status_ != 0);
    return fail(winhttpError(code));
  }

  // After this no call may use the handle, from any thread; WinHTTP may still call back for it
  // until its closing notification, which `state_` outlives.
  void closeRequest() {
    if (request_ != nullptr) WinHttpCloseHandle(request_);
    request_ = nullptr;
  }

  Context context_;
  Clock::time_point deadline_;
  std::shared_ptr<CallState> state_;
  Handle session_;
  Handle connection_;
  HINTERNET request_ = nullptr;  // null once closed
  HTTPFailure failure_ = HTTPFailure::other;
  std::string aborted_;
  int status_ = 0;
  std::optional<std::int64_t> contentLength_;
  std::optional<std::string> location_;
  std::string contentEncoding_;
  std::string retryAfter_;
  DWORD available_ = 0;  // bytes WinHTTP said it holds and that are not read yet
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
    if (failure != nullptr) *failure = exchange->failure();
    return fail(sent.error());
  }
  return std::unique_ptr<HTTPExchange>(std::move(exchange));
}

}  // namespace zarmo::os
