#include "connection/check_verdict.h"

#include <algorithm>
#include <initializer_list>

#include "base/json.h"
#include "base/redactor.h"
#include "base/text.h"

namespace zarmo {

namespace {

bool containsFold(std::string_view text, std::string_view needle) {
  if (needle.empty()) return false;
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
           return lowerASCII(a) == lowerASCII(b);
         }) != text.end();
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return containsFold(text, needle); });
}

const json::Value* findMember(const json::Value& object, std::string_view name) {
  if (object.kind != json::Value::Kind::Object) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& [key, value] : object.members) {
    if (equalFoldASCII(key, name)) found = &value;  // a later member wins
  }
  return found;
}

const std::string* stringMember(const json::Value& object, std::string_view name) {
  const json::Value* value = findMember(object, name);
  return value && value->kind == json::Value::Kind::String ? &value->string : nullptr;
}

// The message of a JSON error body or event: error.message, error as a string, response.error
// (of a failed response), or message / detail / msg at the top level.
const std::string* jsonMessage(const json::Value& value) {
  for (const json::Value* holder : {findMember(value, "error"), findMember(value, "response")}) {
    if (holder == nullptr) continue;
    if (holder->kind == json::Value::Kind::String) return &holder->string;
    if (const std::string* text = stringMember(*holder, "message")) return text;
    if (const json::Value* inner = findMember(*holder, "error")) {
      if (const std::string* text = stringMember(*inner, "message")) return text;
    }
  }
  for (std::string_view name : {"message", "detail", "msg"}) {
    if (const std::string* text = stringMember(value, name)) return text;
  }
  return nullptr;
}

std::string httpStatus(int status) { return "HTTP " + std::to_string(status); }

// The provider's text as the end of a message, or nothing.
std::string providerSaid(const std::string& text) { return text.empty() ? "" : "服务返回：" + text; }

bool namesTools(std::string_view text) {
  return containsAny(text, {"tool", "web_search", "namespace", "function"});
}

bool namesEffort(std::string_view text) {
  return containsAny(text, {"reasoning", "effort", "推理"});
}

bool namesModel(std::string_view text, const Connection& connection) {
  if (containsAny(text, {"model_not_found", "no such model", "无可用渠道", "模型不存在"})) return true;
  bool model = containsAny(text, {"model", "模型"}) || containsFold(text, connection.model);
  return model && containsAny(text, {"not found", "does not exist", "not exist", "unknown",
                                     "not supported", "unsupported", "invalid", "not available",
                                     "no access", "不存在", "不支持", "无效", "未找到", "无权"});
}

// Narrow on purpose: "insufficient permissions" is a key problem, not a quota one.
bool namesQuota(std::string_view text) {
  return containsAny(text, {"insufficient_quota", "exceeded your current quota", "quota exceeded",
                            "balance", "余额", "额度", "欠费"});
}

// A relay that admits only Codex's own clients (sub2api's "codex_cli_only" and its kin).
bool namesOfficialClients(std::string_view text) {
  return containsAny(text, {"official client", "official codex", "codex_cli_only", "codex cli only",
                            "only codex", "官方客户端", "官方 Codex", "官方Codex", "仅允许 Codex", "仅允许Codex",
                            "仅支持 Codex", "仅支持Codex"});
}

// A refusal of the client's version: it names a version bound or asks for an upgrade.
bool namesClientVersion(std::string_view text) {
  bool bound = containsAny(text, {"version"}) &&
               containsAny(text, {"minimum", "maximum", "too low", "too high", "too old", "too new", "upgrade",
                                  "at least", "at most", "below", "above", "not supported", "unsupported"});
  return bound || containsAny(text, {"版本过低", "版本过高", "最低版本", "最高版本", "请升级", "升级 Codex", "升级Codex"});
}

}  // namespace

CheckOutcome verdictOutcome(Verdict verdict, std::string message) {
  return CheckOutcome{.verdict = verdict, .message = std::move(message)};
}

std::string providerText(std::string_view body, std::string_view key, const Context& context) {
  std::string text;
  auto parsed = json::parseFirst(body);
  if (const std::string* message = parsed ? jsonMessage(*parsed) : nullptr) {
    text = *message;
  } else {
    std::string trimmed = trimSpace(body);
    if (trimmed.starts_with('<')) return "";  // a web page: its markup tells the user nothing
    text = std::move(trimmed);
  }
  // Redacted whole, before any cut: a provider may echo the key shortened, split or upper-cased.
  Redactor redactor;
  redactor.addSecret(key);
  text = redactor.redact(text, context);
  std::string folded;
  folded.reserve(std::min(text.size(), kQuotedTextLimit * 2));
  for (char c : text) {
    bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    if (control || c == ' ') {
      if (!folded.empty() && folded.back() != ' ') folded += ' ';
    } else {
      folded += c;
    }
    if (folded.size() > kQuotedTextLimit * 2) break;
  }
  // Folding may join what a line break split, so the redactor looks again before the cut.
  return cutUTF8(redactor.redact(trimSpace(toValidUTF8(folded))), kQuotedTextLimit);
}

CheckOutcome judgeRefusal(int status, std::string_view body, const Connection& connection,
                          const Context& context) {
  std::string text = providerText(body, connection.key, context);
  std::string said = providerSaid(text);
  std::string code = "（" + httpStatus(status) + "）";
  if (status >= 200 && status < 300) {
    return verdictOutcome(Verdict::noResponses,
                   "服务没有以事件流回应 Responses 请求" + code +
                       "；请确认 API 地址以 /v1 结尾，且服务支持 Codex 使用的 Responses 接口。");
  }
  if (status >= 300 && status < 400) {
    return verdictOutcome(Verdict::rejected, "服务把请求跳转到了别处" + code +
                                          "；请把 API 地址改为服务商给出的准确地址。");
  }
  if (status == 426 || ((status == 401 || status == 403) && namesClientVersion(text))) {
    return verdictOutcome(Verdict::version, "服务不接受这个版本的 Codex 客户端" + code +
                                             "；请按服务商的要求升级或更换 Codex，再重新测试。" + said);
  }
  if ((status == 401 || status == 403) && namesOfficialClients(text)) {
    return verdictOutcome(Verdict::officialOnly, "服务只接受 Codex 官方客户端" + code +
                                                  "；请用 Codex 桌面版或 Codex CLI 连接，密钥本身不一定有问题。" + said);
  }
  if (status == 401 || status == 403) {
    return verdictOutcome(Verdict::key, "服务拒绝了 API 密钥" + code +
                                     "；请核对密钥是否完整、有效，且有权使用该服务。" + said);
  }
  if (status == 429 || (status < 500 && (namesQuota(text) || containsFold(body, "insufficient_quota")))) {
    return verdictOutcome(Verdict::rateLimit, "服务提示请求过多或额度不足" + code +
                                           "；请稍后再试，或检查账户余额与限额。" + said);
  }
  if (status == 413) {
    return verdictOutcome(Verdict::rejected, "服务认为请求过大" + code +
                                              "；Codex 的请求比测试大得多，请联系服务商放宽请求大小限制。" + said);
  }
  if (status >= 500) {
    if (namesModel(text, connection)) {
      return verdictOutcome(Verdict::model, "服务当前不提供模型 " + connection.model + code +
                                         "；请改填服务商提供的准确模型 ID。" + said);
    }
    return verdictOutcome(Verdict::server, "服务内部出错" + code + "；请稍后再试，或联系服务商。" + said);
  }
  if (!namesTools(text) && namesEffort(text)) {
    std::string effort = connection.reasoning.empty() ? "默认值" : connection.reasoning;
    return verdictOutcome(Verdict::effort, "服务不接受推理强度 " + effort + code +
                                        "；请换一个推理强度，或选“使用模型默认值”。" + said);
  }
  if (!namesTools(text) && namesModel(text, connection)) {
    return verdictOutcome(Verdict::model, "服务不认识或不提供模型 " + connection.model + code +
                                       "；请改填服务商提供的准确模型 ID。" + said);
  }
  if (status == 404 || status == 405) {
    return verdictOutcome(Verdict::noResponses,
                   "该地址不提供 Codex 使用的 Responses 接口" + code +
                       "；请确认 API 地址以 /v1 结尾，且服务支持 Responses API（只支持 Chat "
                       "Completions 的服务无法用于 Codex）。" + said);
  }
  return verdictOutcome(Verdict::rejected,
                 "服务拒绝了 Codex 形式的请求" + code + "；请按服务商的说明核对地址、模型和推理强度。" +
                     said);
}

CheckOutcome judgeFailureEvent(std::string_view type, std::string_view data, const Connection& connection,
                               const Context& context) {
  std::string text = providerText(data, connection.key, context);
  std::string said = providerSaid(text);
  if (type == "response.incomplete") {
    std::string reason;
    if (auto parsed = json::parseFirst(data)) {
      const json::Value* response = findMember(*parsed, "response");
      const json::Value* details = response ? findMember(*response, "incomplete_details") : nullptr;
      if (const std::string* named = details ? stringMember(*details, "reason") : nullptr) reason = *named;
    }
    std::string why = reason == "max_output_tokens" ? "输出达到长度上限"
                      : reason == "content_filter" ? "内容被服务的过滤规则拦截"
                      : reason.empty()             ? "服务没有说明原因"
                                                   : "原因：" + providerText(reason, connection.key);
    return verdictOutcome(Verdict::failed, "服务没有完成这次回复（" + why +
                                               "），Codex 会因此中止这一轮；请联系服务商。");
  }
  if (namesQuota(text) || containsAny(data, {"insufficient_quota", "rate_limit_exceeded"}) ||
      containsAny(text, {"rate_limit", "rate limit"})) {
    return verdictOutcome(Verdict::rateLimit,
                   "服务在生成中提示请求过多或额度不足；请稍后再试，或检查账户余额与限额。" + said);
  }
  if (containsAny(text, {"context_length_exceeded", "context window", "context length", "maximum context",
                         "上下文"})) {
    return verdictOutcome(Verdict::failed,
                          "服务报告超出了模型的上下文长度；测试请求很小，请联系服务商核对该模型的配置。" + said);
  }
  if (namesModel(text, connection)) {
    return verdictOutcome(Verdict::model, "服务不认识或不提供模型 " + connection.model +
                                              "；请改填服务商提供的准确模型 ID。" + said);
  }
  return verdictOutcome(Verdict::failed,
                 "服务接受了请求，但报告生成失败，Codex 也会因此中止；请按服务商的说明处理，或联系服务商。" +
                     said);
}

}  // namespace zarmo
