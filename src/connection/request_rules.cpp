/*
 * Cleans and checks the fields of a connection, and warns about one provider name. validateRequest
 * trims first, then stops at the first field that breaks a rule, leaving the base URL to
 * normalizeURL as the last step. providerNameWarning does its own trimming and parsing, so it does
 * not depend on validateRequest having run.
 */
#include "connection/request_rules.h"

#include "base/text.h"
#include "base/url.h"

namespace zarmo {
namespace {

// The limit of 100 bytes is repeated in validateRequest; change both together.
constexpr std::string_view kNameMessage = "请填写供应商名称（最多 100 字节）";
constexpr std::string_view kKeyMessage = "请填写有效的 API 密钥";
constexpr std::string_view kModelMessage = "请填写供应商提供的准确模型 ID";
constexpr std::string_view kReasoningMessage = "推理强度不正确";
constexpr std::string_view kURLMessage = "请填写不含账号、参数和锚点的 API Base URL";
constexpr std::string_view kSchemeMessage = "API 地址必须使用 HTTPS；本机测试地址可使用 HTTP";
constexpr std::string_view kEndpointMessage =
    "请填写 Base URL（通常以 /v1 结尾），不要填写单个接口地址";

// A single line of 1 to maxBytes bytes: no carriage return, line feed or NUL.
bool singleLine(std::string_view text, std::size_t maxBytes) {
  // The explicit length 3 keeps the NUL in the search set; a view made from the bare literal would
  // stop before it.
  return !text.empty() && text.size() <= maxBytes &&
         text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Plain HTTP is for a local test server, typed in one of its usual spellings; narrower than the
// loopback rule on purpose, as the URL is written into config.toml as typed.
bool allowsPlainHTTP(std::string_view name) {
  return name == "127.0.0.1" || name == "localhost" || name == "::1";
}

}  // namespace

Status validateRequest(Connection& connection) {
  connection.providerName = trimSpace(connection.providerName);
  connection.key = trimSpace(connection.key);
  connection.model = trimSpace(connection.model);

  if (connection.providerName.empty() || connection.providerName.size() > 100) {
    return fail(std::string(kNameMessage));
  }
  if (!singleLine(connection.key, 8192)) return fail(std::string(kKeyMessage));
  if (!singleLine(connection.model, 256)) return fail(std::string(kModelMessage));
  const std::string& reasoning = connection.reasoning;
  // An empty reasoning value is accepted and left empty.
  if (!reasoning.empty() && reasoning != "low" && reasoning != "medium" && reasoning != "high") {
    return fail(std::string(kReasoningMessage));
  }

  // Reached once the other fields pass; if one of them fails, baseURL is still as typed while the
  // trimmed fields stay trimmed.
  Result<std::string> url = normalizeURL(connection.baseURL);
  connection.baseURL = url ? *url : std::string();
  if (!url) return fail(url.error());
  return {};
}

Result<std::string> normalizeURL(std::string_view typed) {
  std::optional<URL> url = parseURL(trimSpace(typed));
  if (!url || url->scheme.empty() || !url->hasAuthority || url->host.empty() || url->hasUserInfo ||
      !url->query.empty() || !url->fragment.empty() || url->opaque()) {
    return fail(std::string(kURLMessage));
  }

  if (url->scheme != "https" && !(url->scheme == "http" && allowsPlainHTTP(url->hostName()))) {
    return fail(std::string(kSchemeMessage));
  }

  // "/v1/" becomes "/v1", and "/" becomes empty and then "/v1", but "/api" is kept without adding
  // a version. Trimming comes before the endpoint test so that "/v1/models/" is refused like
  // "/v1/models".
  std::string_view path = url->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) path = "/v1";
  for (std::string_view endpoint : {"/responses", "/chat/completions", "/models"}) {
    if (path.ends_with(endpoint)) return fail(std::string(kEndpointMessage));
  }

  return url->scheme + "://" + url->hostAndPort() + escapePath(path);
}

std::optional<std::string_view> providerNameWarning(const Connection& connection) {
  if (trimSpace(connection.providerName) != "OpenAI") return std::nullopt;
  std::optional<URL> url = parseURL(trimSpace(connection.baseURL));
  // A base URL that does not parse falls through to the warning as well.
  if (url && equalFoldASCII(url->hostName(), "api.openai.com")) return std::nullopt;
  return "供应商名称为 OpenAI 时，Codex 会按 OpenAI 官方服务改变请求内容，第三方服务可能因此拒绝；建议改用其他名称";
}

}  // namespace zarmo
