/*
 * Fetches a provider's model IDs with one GET-style query and turns each way it can fail into a
 * message for the user. The URL and key are checked before anything is sent. A reply other than
 * 200 goes to the connection check's judgement, while a 200 body is read under a size limit and
 * then parsed.
 */
#include "connection/model_list.h"

#include <algorithm>

#include "base/text.h"
#include "connection/check_verdict.h"
#include "connection/request_rules.h"

namespace zarmo {

namespace {

// The length 3 is given because a view made from the bare literal would stop at its NUL.
bool hasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

Result<std::string> readBounded(os::HTTPBody& source, std::size_t limit, std::size_t sizeHint) {
  // Read straight into the result: one buffer, grown only when the hint was short.
  std::string bytes;
  // The byte beyond the hint leaves room for the read that reports the end, so an exact hint never
  // grows the buffer. The cap of limit + 1 lets a body of exactly limit bytes pass while one more
  // byte shows it is too long.
  bytes.resize(std::min(std::max<std::size_t>(sizeHint + 1, 64 * 1024), limit + 1));
  std::size_t size = 0;
  while (size <= limit) {
    // A full buffer must grow first: an empty span could read 0 bytes and pass for the end. Here
    // size is at most limit, so there is always room to grow.
    if (size == bytes.size()) bytes.resize(std::min(bytes.size() * 2, limit + 1));
    auto count = source.read(std::span<char>(bytes.data() + size, bytes.size() - size));
    if (!count) return fail(count.error());
    if (*count == 0) {
      bytes.resize(size);
      return bytes;
    }
    size += *count;
  }
  return fail("响应体过大");
}

// A refused list: the check's own words where the refusal names the key, Codex's clients or the
// client's version, else the status alone.
Error refusedList(int status, os::HTTPBody& body, const Connection& connection) {
  std::string text;
  std::vector<char> buffer(16 * 1024);
  // A read error just ends the loop, and the text so far is judged; the status is known in any
  // case.
  while (text.size() < kCheckErrorLimit) {
    auto count = body.read(std::span<char>(buffer.data(), std::min(buffer.size(), kCheckErrorLimit - text.size())));
    if (!count || *count == 0) break;
    text.append(buffer.data(), *count);
  }
  CheckOutcome judged = judgeRefusal(status, text, connection);
  if (judged.verdict == Verdict::key || judged.verdict == Verdict::officialOnly || judged.verdict == Verdict::version) {
    return Error{"模型列表：" + judged.message};
  }
  return Error{"模型列表返回 HTTP " + std::to_string(status) + "；请核对密钥权限和地址"};
}

Result<ModelList> listModels(const Context& context, const Connection& connection, const ClientIdentity& identity) {
  auto baseURL = normalizeURL(connection.baseURL);
  if (!baseURL) return fail(baseURL.error());
  std::string key = trimSpace(connection.key);
  // The line break test takes the untrimmed key, so a key with a trailing newline is refused, not
  // repaired.
  if (key.empty() || hasLineBreakOrNul(connection.key)) return fail("请先填写密钥");

  os::HTTPClientRequest query;
  query.url = *baseURL + "/models";
  if (!os::checkHTTPURL(query.url)) return fail("无法构造模型列表请求");
  query.headers = {{"Authorization", "Bearer " + key},
                   {"Accept", "application/json"},
                   {"originator", identity.originator},
                   {"User-Agent", identity.userAgent}};
  query.timeout = kModelListTimeout;  // and no redirect policy: a redirect is the reply itself

  os::HTTPFailure failure = os::HTTPFailure::other;
  auto reply = os::sendHTTPRequest(context, query, &failure);
  if (!reply && failure == os::HTTPFailure::encoding) {
    return fail("模型列表以未请求的压缩方式返回，已停止读取；请联系服务商检查线路");
  }
  if (!reply) return fail("连接失败，请检查网络、代理和地址");
  // Redirects and other 2xx replies land here too.
  if (reply->status != 200) return std::unexpected(refusedList(reply->status, *reply->body, connection));
  std::size_t declared = 0;
  if (reply->contentLength && *reply->contentLength > 0) {
    // Capped before the cast, so a huge declared length can't size the buffer; a missing one
    // leaves 0.
    declared = static_cast<std::size_t>(
        std::min<std::int64_t>(*reply->contentLength, static_cast<std::int64_t>(kModelListLimit)));
  }
  auto body = readBounded(*reply->body, kModelListLimit, declared);
  if (!body) return fail(body.error());
  auto list = parseModelList(*body);
  if (!list) return list;
  // The parser accepts a list without IDs, but here it is an error that suggests typing the ID.
  if (list->ids.empty()) return fail("上游未提供模型列表，可手动填写准确模型 ID");
  return list;
}

}  // namespace zarmo
