// The HTTP client on libcurl's multi interface: the caller pulls the body, and between two short
// polls the transfer checks the context, so cancellation ends it within a tenth of a second.
// libcurl follows no redirect itself; each hop is a transfer of its own, decided by the caller's
// policy.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/loopback.h"
#include "base/text.h"
#include "os/http_exchange.h"
#include "os/os.h"

namespace zarmo::os {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct URLParts {
  std::string scheme;
  std::string host;
};

Result<URLParts> parseURL(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return fail("out of memory");
  URLParts parts;
  CURLUcode code = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  char* host = nullptr;
  if (code == CURLUE_OK) code = curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
  if (code == CURLUE_OK) code = curl_url_get(handle, CURLUPART_HOST, &host, 0);
  if (code == CURLUE_OK) {
    parts.scheme = scheme;
    parts.host = host;
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(handle);
  if (code != CURLUE_OK) return fail("invalid URL: " + std::string(curl_url_strerror(code)));
  if (parts.scheme != "http" && parts.scheme != "https") {
    return fail("unsupported URL scheme: " + parts.scheme);
  }
  return parts;
}

HTTPFailure classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return HTTPFailure::unreachable;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return HTTPFailure::tls;
    case CURLE_OPERATION_TIMEDOUT:
      return HTTPFailure::timeout;
    default:
      return HTTPFailure::other;
  }
}

// One request-reply exchange; it is also the body reader of the final reply.
class Transfer final : public HTTPExchange {
 public:
  Transfer(const Context& context, Clock::time_point deadline)
      : context_(context), deadline_(deadline) {}

  ~Transfer() override {
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }

  Status start(const HTTPClientRequest& request, const std::string& url) {
    auto parts = parseURL(url);
    if (!parts) return fail(parts.error());
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (multi_ == nullptr || easy_ == nullptr) return fail("out of memory");

    bool acceptSet = false;
    bool contentTypeSet = false;
    for (const auto& [name, value] : request.headers) {
      if (equalFoldASCII(name, "Accept")) acceptSet = true;
      if (equalFoldASCII(name, "Content-Type")) contentTypeSet = true;
      headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
    }
    // libcurl adds "Accept: */*", and with a body a form Content-Type and "Expect: 100-continue",
    // unless told otherwise; only the caller's headers go out.
    if (!acceptSet) headers_ = curl_slist_append(headers_, "Accept:");
    if (!request.body.empty()) {
      if (!contentTypeSet) headers_ = curl_slist_append(headers_, "Content-Type:");
      headers_ = curl_slist_append(headers_, "Expect:");
    }

    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorText_);
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!request.body.empty()) {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, request.body.data());
    }
    if (request.method != "GET") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // The body comes through as it was sent: decoding is the caller's layer's, bounded by reads.
    curl_easy_setopt(easy_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // libcurl's built-in CA paths would shadow the variables OpenSSL programs honour.
    if (auto file = environmentVariable("SSL_CERT_FILE"); file && !file->empty()) {
      curl_easy_setopt(easy_, CURLOPT_CAINFO, file->c_str());
      curl_easy_setopt(easy_, CURLOPT_PROXY_CAINFO, file->c_str());
    }
    if (auto dir = environmentVariable("SSL_CERT_DIR"); dir && !dir->empty()) {
      curl_easy_setopt(easy_, CURLOPT_CAPATH, dir->c_str());
      curl_easy_setopt(easy_, CURLOPT_PROXY_CAPATH, dir->c_str());
    }
    setProxy(*parts);

    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, remaining.count())));

    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(multi_, easy_);
    return {};
  }

  // Runs the transfer until the final reply's headers are in (or it ends).
  Status awaitHeaders() {
    while (!headersDone_ && !finished_) {
      if (auto step = pump(); !step) return step;
    }
    if (!headersDone_ && result_ != CURLE_OK) {
      if (!refusal_.empty()) {
        failure_ = HTTPFailure::encoding;
        return fail(refusal_);
      }
      failure_ = classify(result_);
      return fail(transferError());
    }
    return {};
  }

  HTTPFailure failure() const { return failure_; }

  int status() override {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
  }

  std::optional<std::int64_t> contentLength() override {
    curl_off_t length = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length < 0) return std::nullopt;
    return static_cast<std::int64_t>(length);
  }

  std::string contentEncoding() override { return contentEncoding_; }

  std::string retryAfter() override { return retryAfter_; }

  std::optional<std::string> location() override { return location_; }

  Result<std::size_t> read(std::span<char> buffer) override {
    while (offset_ == pending_.size() && !finished_) {
      if (auto step = pump(); !step) return fail(step.error());
    }
    if (offset_ < pending_.size()) {
      std::size_t count = std::min(buffer.size(), pending_.size() - offset_);
      std::memcpy(buffer.data(), pending_.data() + offset_, count);
      offset_ += count;
      return count;
    }
    if (result_ != CURLE_OK) return fail(transferError());
    return std::size_t{0};
  }

 private:
  void setProxy(const URLParts& parts) {
    std::optional<std::string> proxy =
        parts.scheme == "https" ? proxyVariable("HTTPS_PROXY", "https_proxy")
                                : proxyVariable("HTTP_PROXY", "http_proxy");
    if (isLoopbackHost(parts.host)) proxy.reset();
    // An empty proxy also keeps libcurl from reading the environment on its own.
    curl_easy_setopt(easy_, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    if (auto noProxy = proxyVariable("NO_PROXY", "no_proxy")) {
      curl_easy_setopt(easy_, CURLOPT_NOPROXY, noProxy->c_str());
    }
  }

  // One round of work: drive the transfer, then wait briefly for the socket.
  Status pump() {
    if (Clock::now() >= deadline_) {
      failure_ = HTTPFailure::timeout;
      return fail("the request timed out");
    }
    if (context_.cancelled()) {
      failure_ = HTTPFailure::cancelled;
      return fail("the request was cancelled");
    }
    int running = 0;
    if (CURLMcode code = curl_multi_perform(multi_, &running); code != CURLM_OK) {
      failure_ = HTTPFailure::other;
      return fail(curl_multi_strerror(code));
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = message->data.result;
      }
    }
    if (finished_ || headersDone_ || offset_ < pending_.size()) return {};
    auto wait = std::min<Clock::duration>(kPollInterval, deadline_ - Clock::now());
    int timeout = static_cast<int>(std::max<std::int64_t>(
        0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    curl_multi_poll(multi_, nullptr, 0, timeout, nullptr);
    return {};
  }

  std::string transferError() const {
    std::string text = curl_easy_strerror(result_);
    if (errorText_[0] != '\0') text += std::string(": ") + errorText_;
    return text;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    // A blank line ends a header block; an interim 1xx block is followed by the real one.
    if ((line == "\r\n" || line == "\n") && transfer->status() >= 200) transfer->headersDone_ = true;
    if (line.starts_with("HTTP/")) transfer->location_.reset();  // an interim block's is not the reply's
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string_view name = line.substr(0, colon);
    std::string value = trimSpace(line.substr(colon + 1));
    // Taken as sent: the caller's layer resolves it, as the Windows build does (libcurl's own
    // resolution is left out so that both follow the same address).
    if (equalFoldASCII(name, "Location") && !transfer->location_) transfer->location_ = value;
    if (equalFoldASCII(name, "Content-Encoding")) {
      // Repeated, the codings stack up, as they would in one list.
      if (!transfer->contentEncoding_.empty()) transfer->contentEncoding_ += ", ";
      transfer->contentEncoding_ += value;
    }
    if (equalFoldASCII(name, "Retry-After")) transfer->retryAfter_ = value;
    // libcurl would decode a gzip, deflate, br or zstd transfer coding into memory without limit;
    // none is offered, so only chunked may come.
    if (equalFoldASCII(name, "Transfer-Encoding") && !onlyChunked(value)) {
      transfer->refusal_ = "the reply uses a transfer coding that was not offered: " + cutUTF8(value, 64);
      return 0;  // aborts the transfer before any of the body is decoded
    }
    return size * count;
  }

  static bool onlyChunked(std::string_view list) {
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string coding = trimSpace(list.substr(0, comma));
      if (!coding.empty() && !equalFoldASCII(coding, "chunked")) return false;
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return true;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    if (transfer->offset_ == transfer->pending_.size()) {
      transfer->pending_.clear();
      transfer->offset_ = 0;
    }
    transfer->pending_.append(data, size * count);
    transfer->headersDone_ = true;
    return size * count;
  }

  Context context_;
  Clock::time_point deadline_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errorText_[CURL_ERROR_SIZE] = {};
  bool headersDone_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  HTTPFailure failure_ = HTTPFailure::other;
  std::string contentEncoding_;
  std::string retryAfter_;
  std::optional<std::string> location_;
  std::string refusal_;  // why the reply was refused while its headers came in
  std::string pending_;  // received body bytes not yet read by the caller
  std::size_t offset_ = 0;
};

}  // namespace

Status checkHTTPURL(const std::string& url) {
  initCurlOnce();
  if (auto parts = parseURL(url); !parts) return fail(parts.error());
  return {};
}

Result<std::unique_ptr<HTTPExchange>> startHTTPExchange(const Context& context,
                                                        Clock::time_point deadline,
                                                        const HTTPClientRequest& request,
                                                        const std::string& url,
                                                        HTTPFailure* failure) {
  initCurlOnce();
  auto transfer = std::make_unique<Transfer>(context, deadline);
  auto started = transfer->start(request, url);
  if (started) started = transfer->awaitHeaders();
  if (!started) {
    if (failure != nullptr) *failure = transfer->failure();
    return fail(started.error());
  }
  return std::unique_ptr<HTTPExchange>(std::move(transfer));
}

}  // namespace zarmo::os
