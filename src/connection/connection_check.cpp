#include "connection/connection_check.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/version.h"
#include "connection/check_verdict.h"
#include "connection/request_rules.h"
#include "connection/sse.h"
#include "os/http_client.h"
#include "os/os.h"

namespace zarmo {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

std::int64_t millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string secondsText(std::int64_t milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(milliseconds) / 1000.0);
  return text;
}

// Ends the check's context when the first event has not come by `at`, unless disarmed first.
// Its thread is joined before the watch goes away.
class FirstEventWatch {
 public:
  FirstEventWatch(Context target, Clock::time_point at)
      : thread_([this, target, at] {
          std::unique_lock lock(mu_);
          if (!wake_.wait_until(lock, at, [this] { return disarmed_; })) {
            fired_ = true;
            target.cancel();
          }
        }) {}
  ~FirstEventWatch() {
    disarm();
    thread_.join();
  }
  void disarm() {
    {
      std::lock_guard lock(mu_);
      disarmed_ = true;
    }
    wake_.notify_all();
  }
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool disarmed_ = false;
  bool fired_ = false;
  std::thread thread_;  // last: it uses the members above
};

CheckOutcome firstEventTimeout() {
  return verdictOutcome(Verdict::timeout,
                 "服务在 " + std::to_string(kCheckFirstEvent.count()) +
                     " 秒内没有返回任何事件；请检查 API 地址和网络，服务繁忙时可稍后再试。");
}

CheckOutcome sendFailure(os::HTTPFailure failure) {
  switch (failure) {
    case os::HTTPFailure::tls:
      return verdictOutcome(Verdict::tls,
                            "安全连接失败（证书或 TLS 握手）；请核对 API 地址，检查系统时间、代理和安全软件。");
    case os::HTTPFailure::timeout:
      return verdictOutcome(Verdict::timeout, "服务在 " + std::to_string(kCheckDeadline.count()) +
                                           " 秒内没有完成测试请求；请检查网络和代理，或稍后再试。");
    case os::HTTPFailure::cancelled:
      return verdictOutcome(Verdict::timeout, "测试已取消。");
    case os::HTTPFailure::encoding:
      return verdictOutcome(Verdict::failed,
                            "服务以未请求的压缩方式返回了回复，测试已停止读取；请联系服务商检查线路。");
    case os::HTTPFailure::unreachable:
    case os::HTTPFailure::other:
      break;
  }
  return verdictOutcome(Verdict::unreachable, "无法连接服务；请检查网络、代理和 API 地址。");
}

std::string eventType(const SSEEvent& event, const json::Value* data) {
  if (data != nullptr && data->kind == json::Value::Kind::Object) {
    for (auto it = data->members.rbegin(); it != data->members.rend(); ++it) {
      if (it->first == "type" && it->second.kind == json::Value::Kind::String) return it->second.string;
    }
  }
  return event.name;
}

std::string hexOf(std::string_view seed, std::size_t from, std::size_t count) {
  return hexLower(seed.substr(std::min(from, seed.size()), count));
}

ordered_json textMessage(std::string id, std::string_view role, std::string_view text) {
  return {{"type", "message"},
          {"id", std::move(id)},
          {"role", role},
          {"content", ordered_json::array({{{"type", "input_text"}, {"text", text}}})}};
}

ordered_json functionTool(std::string_view name, std::string_view description) {
  return {{"type", "function"},
          {"name", name},
          {"description", description},
          {"strict", false},
          {"parameters",
           {{"type", "object"}, {"properties", ordered_json::object()}, {"additionalProperties", false}}}};
}

}  // namespace

std::string_view verdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::ok: return "ok";
    case Verdict::unreachable: return "unreachable";
    case Verdict::tls: return "tls";
    case Verdict::key: return "key";
    case Verdict::noResponses: return "no-responses";
    case Verdict::model: return "model";
    case Verdict::effort: return "effort";
    case Verdict::rejected: return "rejected";
    case Verdict::rateLimit: return "rate-limit";
    case Verdict::server: return "server";
    case Verdict::streamCut: return "stream-cut";
    case Verdict::failed: return "failed";
    case Verdict::timeout: return "timeout";
  }
  return "failed";
}

std::string checkRequestBody(const Connection& connection, std::string_view seed) {
  // The members and tool types of Codex's own first request, in its order, with tiny contents.
  std::string session = hexOf(seed, 0, 4) + "-" + hexOf(seed, 4, 2) + "-" + hexOf(seed, 6, 2) + "-" +
                        hexOf(seed, 8, 2) + "-" + hexOf(seed, 10, 6);
  ordered_json reasoning = ordered_json::object();
  if (!connection.reasoning.empty()) reasoning["effort"] = connection.reasoning;
  reasoning["summary"] = "auto";
  ordered_json body = {
      {"model", connection.model},
      {"stream", true},
      {"input", ordered_json::array({textMessage("msg_" + hexOf(seed, 16, 8), "developer",
                                                 "This is a connection test. Reply with the single word ok."),
                                     textMessage("msg_" + hexOf(seed, 24, 8), "user", "ok?")})},
      {"tools", ordered_json::array({functionTool("check_echo", "Returns nothing."),
                                     {{"type", "namespace"},
                                      {"name", "check"},
                                      {"description", "Connection test tools."},
                                      {"tools", ordered_json::array({functionTool("noop", "Does nothing.")})}},
                                     {{"type", "web_search"}, {"external_web_access", false}}})},
      {"tool_choice", "auto"},
      {"parallel_tool_calls", true},
      {"reasoning", std::move(reasoning)},
      {"store", false},
      {"include", ordered_json::array({"reasoning.encrypted_content"})},
      {"prompt_cache_key", session},
      {"client_metadata", ordered_json::object()},
  };
  return json::encodeCompact(body);
}

CheckOutcome checkConnection(const Context& context, const Connection& connection,
                             Clock::time_point arrived) {
  Clock::time_point started = Clock::now();
  auto baseURL = normalizeURL(connection.baseURL);
  if (!baseURL) return verdictOutcome(Verdict::rejected, baseURL.error().message);
  auto seed = os::randomBytes(32);
  if (!seed) return verdictOutcome(Verdict::failed, "无法生成测试请求：" + seed.error().message);

  os::HTTPClientRequest request;
  request.method = "POST";
  request.url = *baseURL + "/responses";
  request.headers = {
      {"Authorization", "Bearer " + connection.key},
      {"Accept", "text/event-stream"},
      {"Content-Type", "application/json"},
      {"originator", "codex_exec"},
      {"User-Agent", "codex_exec/" + std::string(kCodexVersion) + " (zarmo-codex-installer " +
                         std::string(kVersion) + ")"},
  };
  request.body = checkRequestBody(connection, *seed);
  request.acceptCompressed = true;
  request.timeout = kCheckDeadline;  // and no redirect policy: a redirect is the reply itself

  Context check = context.withDeadline(arrived + kCheckDeadline);
  FirstEventWatch watch(check, arrived + kCheckFirstEvent);
  os::HTTPFailure failure = os::HTTPFailure::other;
  auto reply = os::sendHTTPRequest(check, request, &failure);
  if (!reply) return watch.fired() ? firstEventTimeout() : sendFailure(failure);

  // Why a read failed: our own deadlines, the page going away, or the provider's side.
  auto readFailure = [&]() -> CheckOutcome {
    if (watch.fired()) return firstEventTimeout();
    if (context.cancelled()) return sendFailure(os::HTTPFailure::cancelled);
    if (check.cancelled()) return sendFailure(os::HTTPFailure::timeout);
    return verdictOutcome(Verdict::streamCut,
                          "事件流在完成前中断，Codex 会因此失败；请稍后再试，或联系服务商检查线路。");
  };

  std::vector<char> buffer(16 * 1024);
  if (reply->status < 200 || reply->status >= 300) {
    watch.disarm();
    std::string body;
    while (body.size() < kCheckErrorLimit) {
      std::size_t room = std::min(buffer.size(), kCheckErrorLimit - body.size());
      auto count = reply->body->read(std::span<char>(buffer.data(), room));
      if (!count || *count == 0) break;  // a broken error body still tells what it holds so far
      body.append(buffer.data(), *count);
    }
    return judgeRefusal(reply->status, body, connection);
  }

  SSEReader reader(kCheckStreamLimit);
  std::vector<SSEEvent> events;
  std::optional<std::int64_t> firstEventMs;
  std::size_t total = 0;
  std::string head;  // the first bytes, for a reply that is not an event stream
  while (true) {
    auto count = reply->body->read(buffer);
    if (!count) return readFailure();
    if (*count == 0) break;
    total += *count;
    if (head.size() < kCheckErrorLimit) {
      head.append(buffer.data(), std::min(*count, kCheckErrorLimit - head.size()));
    }
    bool within = total <= kCheckStreamLimit &&
                  reader.feed(std::string_view(buffer.data(), *count), events).has_value();
    if (!reader.looksLikeEvents()) {
      watch.disarm();
      return judgeRefusal(reply->status, head, connection);
    }
    if (!within) {
      return verdictOutcome(Verdict::streamCut, "事件流超过 " + std::to_string(kCheckStreamLimit / 1024) +
                                                    " KiB 仍未完成，测试已停止读取；请联系服务商检查线路。");
    }
    for (const SSEEvent& event : events) {
      if (!firstEventMs) {
        firstEventMs = millisecondsSince(started);
        watch.disarm();
      }
      auto data = json::parseWhole(event.data);
      std::string type = eventType(event, data ? &*data : nullptr);
      if (type == "response.completed" && data) {
        CheckOutcome passed;
        passed.firstEventMs = firstEventMs;
        passed.totalMs = millisecondsSince(started);
        passed.message = "连接正常：服务按 Codex 的方式完成了测试请求（首个事件 " +
                         secondsText(*firstEventMs) + " 秒，完成 " + secondsText(*passed.totalMs) + " 秒）。";
        return passed;
      }
      if (type == "response.failed" || type == "response.incomplete" || type == "error") {
        CheckOutcome failed = judgeFailureEvent(event.data, connection);
        failed.firstEventMs = firstEventMs;
        return failed;
      }
    }
    events.clear();
  }
  CheckOutcome cut = verdictOutcome(
      Verdict::streamCut,
      firstEventMs ? "事件流在 response.completed 之前结束，Codex 会因此失败；请联系服务商检查线路。"
                   : "服务返回了空的事件流，Codex 会因此失败；请确认服务支持 Responses 流式接口。");
  cut.firstEventMs = firstEventMs;
  return cut;
}

}  // namespace zarmo
