#include "doctor/turn_verdict.h"

#include <charconv>

#include "connection/check_verdict.h"
#include "connection/connection.h"

namespace zarmo {
namespace {

// The number at the start of the text, or nothing.
std::optional<int> leadingStatus(std::string_view text) {
  int status = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), status);
  if (error != std::errc() || end == text.data() || status < 100 || status > 599) return std::nullopt;
  return status;
}

// "<status> <reason>: <body>, url: <address>, request id: <id>" → the body. Codex puts the
// provider's text between the reason and the address; neither the address nor the request ID is
// the provider's to say.
std::string_view bodyOfStatusLine(std::string_view rest) {
  std::size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return {};
  std::string_view body = rest.substr(colon + 2);
  if (std::size_t url = body.rfind(", url: "); url != std::string_view::npos) body = body.substr(0, url);
  return body;
}

constexpr std::string_view kUnexpectedStatus = "unexpected status ";
constexpr std::string_view kRetryLimit = "exceeded retry limit, last status: ";
constexpr std::string_view kStreamCut = "stream disconnected before completion";

// The doctor's words for Codex's idle timeout, which a check of a few seconds never reaches.
constexpr std::string_view kIdleTimeoutMessage =
    "服务在生成中途长时间没有发送事件，Codex 等到空闲超时后放弃；请稍后再试，或联系服务商检查线路。";

// Codex's own words for a stream that broke, as opposed to a provider's failure message it quotes.
bool transportFailure(std::string_view why) {
  if (why.empty()) return true;
  for (std::string_view phrase : {"stream closed before response.completed", "error sending request",
                                  "error decoding response body", "error reading a body", "connection reset",
                                  "connection closed", "unexpected eof"}) {
    if (why.starts_with(phrase)) return true;
  }
  return false;
}

}  // namespace

CheckOutcome judgeRecordedError(const RecordedError& error, std::string_view model) {
  Connection connection;
  connection.model = std::string(model);
  std::string_view message = error.message;
  if (message.starts_with(kUnexpectedStatus)) {
    std::string_view rest = message.substr(kUnexpectedStatus.size());
    if (auto status = leadingStatus(rest)) return judgeRefusal(*status, bodyOfStatusLine(rest), connection);
  }
  if (message.starts_with(kRetryLimit)) {
    // Codex drops the provider's text after its retries: the status is all there is.
    if (auto status = leadingStatus(message.substr(kRetryLimit.size()))) return judgeRefusal(*status, "", connection);
  }
  if (message.starts_with(kStreamCut)) {
    std::string_view why = message.substr(kStreamCut.size());
    if (why.starts_with(": ")) why.remove_prefix(2);
    if (transportFailure(why)) {
      return verdictOutcome(Verdict::streamCut, std::string(kStreamEndedEarlyText));
    }
    if (why.find("idle timeout") != std::string_view::npos) {
      return verdictOutcome(Verdict::timeout, std::string(kIdleTimeoutMessage));
    }
    return judgeFailureEvent("response.failed", why, connection);
  }
  // After its retries of a 5xx Codex says only that the service is busy: the status is all there is.
  if (error.errorKind == "internal_server_error") return judgeRefusal(error.httpStatus.value_or(500), "", connection);
  if (error.errorKind == "model_not_found") return judgeRefusal(error.httpStatus.value_or(404), message, connection);
  if (error.httpStatus) return judgeRefusal(*error.httpStatus, message, connection);
  // A refusal Codex keeps as the provider's raw body alone: its 400 Bad Request.
  if (message.starts_with('{')) return judgeRefusal(400, message, connection);
  return judgeFailureEvent("error", message, connection);
}

std::string_view doctorAdvice(Verdict verdict) {
  switch (verdict) {
    case Verdict::key: return "在本页重新填写 API 密钥并写入配置，然后测试连接。";
    case Verdict::officialOnly: return "该服务只接受官方客户端；请向服务商确认 Codex 是否可用。";
    case Verdict::version: return "请按服务商的要求升级 Codex，或联系服务商。";
    case Verdict::noResponses: return "请核对 API 地址（通常以 /v1 结尾），在本页改正后重新写入。";
    case Verdict::model: return "请在本页“获取模型”，选服务商提供的模型后重新写入。";
    case Verdict::effort: return "请在本页换一个推理强度后重新写入。";
    case Verdict::rateLimit: return "请稍后再试，或检查账户余额与限额。";
    case Verdict::server:
    case Verdict::streamCut:
    case Verdict::timeout:
    case Verdict::failed: return "这是服务一侧的问题；请稍后再试，或把此信息发给服务商。";
    case Verdict::tools: return "该服务改写了 Codex 的编辑工具，Codex 无法修改文件；请联系服务商或换用其他服务。";
    case Verdict::unreachable:
    case Verdict::tls: return "请检查网络、代理和 API 地址，然后在本页测试连接。";
    case Verdict::rejected: return "请在本页测试连接，按提示核对地址、模型和推理强度。";
    case Verdict::ok: break;
  }
  return "";
}

}  // namespace zarmo
