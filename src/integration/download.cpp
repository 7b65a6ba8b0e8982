#include "integration/download.h"

#include <array>
#include <cctype>
#include <string>

#include "os/http_client.h"
#include "os/os.h"
#include "os/sha256.h"
#include "os/temporary_file.h"

namespace zarmo {

namespace {

constexpr auto kClientTimeout = std::chrono::minutes(15);
constexpr std::size_t kMaxRequestsBeforeRedirect = 5;

// The digest of a cached file's whole content, or nothing when it is no regular file, cannot be
// read to its end or is longer than the limit (a planted FIFO or device must not hold the job).
std::optional<std::string> fileDigest(const std::filesystem::path& path, std::int64_t limit) {
  auto opened = os::openRegularFile(path);
  if (!opened || *opened == nullptr) return std::nullopt;
  os::SHA256 hasher;
  std::array<char, 64 * 1024> buffer;
  std::uint64_t total = 0;
  for (;;) {
    auto count = (*opened)->read(buffer);
    if (!count) return std::nullopt;
    if (*count == 0) return hasher.finishHex();
    total += *count;
    if (total > static_cast<std::uint64_t>(limit)) return std::nullopt;
    hasher.update(std::string_view(buffer.data(), *count));
  }
}

Status allowDownloadRedirect(const std::vector<std::string>& chain, const std::string& target) {
  auto scheme = target.substr(0, target.find(':'));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (chain.size() > kMaxRequestsBeforeRedirect || scheme != "https") {
    return fail("不安全的下载重定向");
  }
  return {};
}

// Streams at most limit + 1 bytes of the body into the file and the hasher; false when the body
// broke off, a write failed or the body was longer than the limit.
bool copyBody(os::HTTPBody& body, os::WritableFile& file, os::SHA256& hasher, std::int64_t limit) {
  std::array<char, 64 * 1024> buffer;
  std::uint64_t allowed = static_cast<std::uint64_t>(limit) + 1;
  std::uint64_t received = 0;
  while (received < allowed) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), allowed - received));
    auto count = body.read(std::span<char>(buffer.data(), want));
    if (!count) return false;
    if (*count == 0) break;
    std::string_view chunk(buffer.data(), *count);
    if (!file.write(chunk)) return false;
    hasher.update(chunk);
    received += *count;
  }
  return received <= static_cast<std::uint64_t>(limit);
}

}  // namespace

Status downloadFile(const Context& context, std::string_view url,
                    const std::filesystem::path& destination, std::string_view expectedDigest,
                    std::int64_t limit) {
  if (expectedDigest.empty() && !url.starts_with("https://")) {
    return fail("官方下载地址必须使用 HTTPS");
  }
  if (!expectedDigest.empty() && fileDigest(destination, limit) == expectedDigest) return {};

  if (auto buildable = os::checkHTTPURL(std::string(url)); !buildable) return buildable;
  os::HTTPClientRequest request;
  request.url = std::string(url);
  request.headers = {{"User-Agent", std::string(kDownloadUserAgent)}};
  request.timeout = kClientTimeout;
  request.redirectPolicy = allowDownloadRedirect;
  auto reply = os::sendHTTPRequest(context, request);
  if (!reply) return fail("官方下载失败，请检查 VPN / 代理网络后重试");
  if (reply->status != 200) {
    return fail("官方下载返回 HTTP " + std::to_string(reply->status) + "，未执行安装");
  }
  if (reply->contentLength && *reply->contentLength > limit) {
    return fail("官方安装包超过大小限制，未执行安装");
  }

  auto created = os::createUniqueFile(destination.parent_path(), "app-download-", ".partial");
  if (!created) return fail(created.error());
  os::TemporaryFile partial(std::move(*created));
  os::SHA256 hasher;
  bool copied = copyBody(*reply->body, *partial, hasher, limit);
  bool closed = partial->close().has_value();
  if (!copied || !closed) return fail("下载中断或文件过大，请重试");
  if (!expectedDigest.empty() && hasher.finishHex() != expectedDigest) {
    return fail("安装包 SHA-256 校验失败，未执行安装");
  }
  return partial.renameTo(destination);
}

}  // namespace zarmo
