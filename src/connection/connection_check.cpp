#include "connection/connection_check.h"

#include <cstdio>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/version.h"
#include "connection/check_verdict.h"
#include "connection/request_rules.h"
#include "connection/sse.h"
#include "connection/tool_check.h"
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

std::string wholeSeconds(Clock::duration length) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(length).count());
}

// The deadline ended an attempt before its first event: Codex, whose stream idle timeout is five
// minutes, would still be waiting.
CheckOutcome noEventYet(Clock::time_point started) {
  auto waited = std::chrono::round<std::chrono::seconds>(Clock::now() - started).count();
  return verdictOutcome(Verdict::timeout, "检查已等待 " + std::to_string(waited) +
                                              " 秒仍无事件；Codex 会等待更久（最多约 5 分钟）。服务可能繁忙或不可用，请检查 API "
                                              "地址和网络，或稍后再试。");
}

CheckOutcome sendFailure(os::HTTPFailure failure, Clock::duration deadline) {
  switch (failure) {
    case os::HTTPFailure::tls:
      return verdictOutcome(Verdict::tls,
                            "安全连接失败（证书或 TLS 握手）；请核对 API 地址，检查系统时间、代理和安全软件。");
    case os::HTTPFailure::timeout:
      return verdictOutcome(Verdict::timeout, "服务在 " + wholeSeconds(deadline) +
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

// Codex follows a 307 or 308 with the same POST (its HTTP client answers 301 to 303 with a GET,
// which no Responses endpoint serves), by reqwest's default policy: at most ten redirects, the
// eleventh fails the request ("too many redirects"). The key stays behind when a hop leaves the
// host or port (os::keepsCredentials has the rule and where it comes from), so a relay that
// redirects elsewhere is reached without it, as Codex reaches it.
constexpr std::size_t kCheckRedirects = 10;

CheckOutcome tooManyRedirects() {
  return verdictOutcome(Verdict::rejected, "服务连续跳转超过 " + std::to_string(kCheckRedirects) +
                                               " 次，Codex 会因此失败；请把 API 地址改为服务商给出的准确地址。");
}

CheckOutcome keyLeftBehind() {
  return verdictOutcome(Verdict::rejected, "服务把请求跳转到了其他主机或端口，Codex 跳转后不会带上密钥，那里因此拒绝了请求；"
                                           "请把 API 地址改为服务商给出的准确地址。");
}

// Whether the check's time is up. The HTTP client's own timer may end a transfer a moment before
// the deadline it was given, so the last 100 ms count as up.
bool timeIsUp(const CheckOptions& options) {
  return Clock::now() + std::chrono::milliseconds(100) >= options.arrived + options.deadline;
}

// Which of Codex's retries may follow an attempt: the request's own (after a 5xx or a transport
// failure) or the whole stream's (after a cut, or when the request's retries are spent).
enum class Retry { none, request, stream };

// One attempt's outcome, and how Codex would try again after it.
struct Attempt {
  CheckOutcome outcome;
  Retry retry = Retry::none;
  std::optional<Clock::duration> delay{};  // the provider's own wait before the retry (Retry-After)
  int failures = 0;  // of the attempts before this one
  std::vector<std::string> outputItems{};  // the data of each response.output_item.done
};

Attempt streamRetried(CheckOutcome outcome) { return {std::move(outcome), Retry::stream}; }

// The event's type: its data's "type" string, else its name. Only that field matters here, so the
// data is scanned, never built into a tree: an event of a megabyte of tiny values costs nothing.
std::string eventType(const SSEEvent& event, const json::Scan& data) {
  return data.member ? *data.member : event.name;
}

}  // namespace

std::string_view verdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::ok: return "ok";
    case Verdict::unreachable: return "unreachable";
    case Verdict::tls: return "tls";
    case Verdict::key: return "key";
    case Verdict::officialOnly: return "official-only";
    case Verdict::version: return "version";
    case Verdict::noResponses: return "no-responses";
    case Verdict::model: return "model";
    case Verdict::effort: return "effort";
    case Verdict::rejected: return "rejected";
    case Verdict::rateLimit: return "rate-limit";
    case Verdict::server: return "server";
    case Verdict::streamCut: return "stream-cut";
    case Verdict::failed: return "failed";
    case Verdict::timeout: return "timeout";
    case Verdict::tools: return "tools";
  }
  return "failed";
}

namespace {

// Sends one request and follows its stream: the verdict, and whether it is one Codex retries.
Attempt attemptCheck(const Context& context, const os::HTTPClientRequest& request, const Connection& connection,
                     const CheckOptions& options) {
  Clock::time_point started = Clock::now();
  Context check = context.withDeadline(options.arrived + options.deadline);
  auto outOfTime = [&context, &options] { return !context.cancelled() && timeIsUp(options); };
  const std::vector<std::string> carried = carriedValues(options.keys);
  os::HTTPFailure failure = os::HTTPFailure::other;
  bool refusedRedirect = false;
  bool keyLeft = false;  // the last hop went without the key
  os::HTTPClientRequest sent = request;
  sent.redirectPolicy = [&](const std::vector<std::string>& chain, const std::string& target) -> Status {
    if (chain.size() > kCheckRedirects) {
      refusedRedirect = true;
      return fail("too many redirects");
    }
    keyLeft = !os::keepsCredentials(chain.back(), target);
    return {};
  };
  auto reply = os::sendHTTPRequest(check, sent, &failure);
  if (!reply) {
    if (refusedRedirect) return {tooManyRedirects()};
    if (outOfTime()) return {noEventYet(started)};
    bool transport = failure == os::HTTPFailure::unreachable || failure == os::HTTPFailure::other;
    return {sendFailure(failure, options.deadline), transport ? Retry::request : Retry::none};
  }

  // Why a read failed: our own deadlines, the page going away, or the provider's side.
  auto readFailure = [&](std::optional<std::int64_t> firstEventMs) -> Attempt {
    if (!firstEventMs && outOfTime()) return {noEventYet(started)};
    if (context.cancelled()) return {sendFailure(os::HTTPFailure::cancelled, options.deadline)};
    if (outOfTime()) return {sendFailure(os::HTTPFailure::timeout, options.deadline)};
    CheckOutcome cut = verdictOutcome(Verdict::streamCut,
                                      "事件流在完成前中断，Codex 会因此失败；请稍后再试，或联系服务商检查线路。");
    cut.firstEventMs = firstEventMs;
    return streamRetried(std::move(cut));
  };

  std::vector<char> buffer(16 * 1024);
  if (reply->status < 200 || reply->status >= 300) {
    std::string body;
    while (body.size() < kCheckErrorLimit) {
      std::size_t room = std::min(buffer.size(), kCheckErrorLimit - body.size());
      auto count = reply->body->read(std::span<char>(buffer.data(), room));
      if (!count || *count == 0) break;  // a broken error body still tells what it holds so far
      body.append(buffer.data(), *count);
    }
    CheckOutcome refused = judgeRefusal(reply->status, body, connection, carried, check);
    if (keyLeft && refused.verdict == Verdict::key) refused = keyLeftBehind();
    if (reply->status == 429 && !quotaExhausted(body)) {
      // Codex sends a 429 again only when the provider says when (see the table in the header).
      if (auto delay = retryAfterDelay(reply->retryAfter, std::chrono::system_clock::now())) {
        return {.outcome = refused, .retry = Retry::stream, .delay = *delay};
      }
    }
    bool server = reply->status >= 500 && refused.verdict == Verdict::server;
    return {refused, server ? Retry::request : Retry::none};
  }

  SSEReader reader(kCheckStreamLimit);
  std::vector<SSEEvent> events;
  std::optional<std::int64_t> firstEventMs;
  std::size_t total = 0;
  std::string head;  // the first bytes, for a reply that is not an event stream
  std::vector<std::string> outputItems;
  std::string unreadable;  // what Codex could not read in a response.completed, which it remembers
  while (true) {
    auto count = reply->body->read(buffer);
    if (!count) return readFailure(firstEventMs);
    if (*count == 0) break;
    total += *count;
    if (head.size() < kCheckErrorLimit) {
      head.append(buffer.data(), std::min(*count, kCheckErrorLimit - head.size()));
    }
    bool within = total <= kCheckStreamLimit &&
                  reader.feed(std::string_view(buffer.data(), *count), events).has_value();
    if (!reader.looksLikeEvents()) {
      return {judgeRefusal(reply->status, head, connection, carried, check)};
    }
    if (!within) {
      return {verdictOutcome(Verdict::streamCut, "事件流超过 " + std::to_string(kCheckStreamLimit / 1024) +
                                                     " KiB 仍未完成，测试已停止读取；请联系服务商检查线路。")};
    }
    for (const SSEEvent& event : events) {
      if (!firstEventMs) firstEventMs = millisecondsSince(started);
      std::string type = eventType(event, json::scan(event.data, "type"));
      if (type == "response.output_item.done") outputItems.push_back(event.data);
      CompletionReading completion;
      if (type == "response.completed") {
        // Only the completion is read as a tree, within the tree limits of outside text.
        auto data = json::parseWhole(event.data);
        completion = readCompletion(data ? &*data : nullptr);
      }
      if (completion.kind == CompletionReading::Kind::unreadable) unreadable = completion.problem;
      if (completion.kind == CompletionReading::Kind::completed) {
        CheckOutcome passed;
        passed.firstEventMs = firstEventMs;
        passed.totalMs = millisecondsSince(started);
        return {.outcome = passed, .outputItems = std::move(outputItems)};
      }
      if (type == "response.failed" || type == "response.incomplete" || type == "error") {
        CheckOutcome failed = judgeFailureEvent(type, event.data, connection, carried, check);
        failed.firstEventMs = firstEventMs;
        return {failed};
      }
    }
    events.clear();
  }
  if (!unreadable.empty()) {
    CheckOutcome broken = verdictOutcome(Verdict::failed, "服务的 response.completed 事件 Codex 无法读取（" + unreadable +
                                                              "），Codex 重试后仍会失败；请联系服务商按 Responses "
                                                              "API 的格式返回。");
    broken.firstEventMs = firstEventMs;
    return streamRetried(std::move(broken));
  }
  CheckOutcome cut = verdictOutcome(
      Verdict::streamCut,
      firstEventMs ? std::string(kStreamEndedEarlyText)
                   : "服务返回了空的事件流，Codex 会因此失败；请确认服务支持 Responses 流式接口。");
  cut.firstEventMs = firstEventMs;
  return streamRetried(std::move(cut));
}

// Waits out a backoff; false when the page's request went away meanwhile.
bool pause(const Context& context, Clock::duration length) {
  Clock::time_point end = Clock::now() + length;
  while (!context.cancelled()) {
    Clock::time_point now = Clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(end - now, std::chrono::milliseconds(50)));
  }
  return false;
}

// The line of a turn that completed; when the tool stage then failed, its first words say so.
std::string passedMessage(const CheckOutcome& passed, int failures, bool toolsPassed) {
  std::string times = "首个事件 " + secondsText(*passed.firstEventMs) + " 秒，完成 " + secondsText(*passed.totalMs) + " 秒";
  std::string message = toolsPassed ? "连接正常：服务按 Codex 的方式完成了测试请求（" + times + "）。"
                                    : "工具调用测试未通过：服务完成了 Codex 的对话请求（" + times +
                                          "），但 Codex 无法通过它修改文件或运行命令，详见工具调用一行。";
  if (*passed.firstEventMs > std::chrono::milliseconds(kCheckSlowFirstEvent).count()) {
    message += "服务响应较慢，Codex 会等待，但每次回复都会有明显的停顿。";
  }
  if (failures > 0) {
    message += "服务先失败了 " + std::to_string(failures) + " 次，重试后成功；Codex 也会自动重试这类失败。";
  }
  return message;
}

// One request with Codex's retries at both levels (see kCheckRequestRetries), within the overall
// deadline.
Attempt sendWithRetries(const Context& context, const os::HTTPClientRequest& request, const Connection& connection,
                        const CheckOptions& options) {
  Clock::time_point deadline = options.arrived + options.deadline;
  int requestRetries = 0;
  int streamRetries = 0;
  for (int failures = 0;; ++failures) {
    if (options.progress) options.progress->attempt(failures + 1);
    Attempt attempt = attemptCheck(context, request, connection, options);
    attempt.failures = failures;
    if (attempt.outcome.verdict == Verdict::ok || attempt.retry == Retry::none) return attempt;
    int retry = 0;  // this retry's number at its level, from 1
    if (attempt.retry == Retry::request && requestRetries < kCheckRequestRetries) {
      retry = ++requestRetries;
    } else if (streamRetries < kCheckStreamRetries) {
      retry = ++streamRetries;
      requestRetries = 0;
    } else {
      return attempt;
    }
    Clock::duration backoff = options.backoff * (1 << (retry - 1));
    if (attempt.delay && *attempt.delay > Clock::duration::zero()) backoff = *attempt.delay;
    if (Clock::now() + backoff >= deadline) {
      if (attempt.delay) attempt.outcome.message += "服务要求 " + wholeSeconds(backoff) +
                                                    " 秒后再试，超出了检查剩余的时间；Codex 会等待后自动重试。";
      return attempt;
    }
    if (!pause(context, backoff)) return attempt;
  }
}

// The tool-call round trip: the turn again made to call the custom tool, then the function tool,
// of those Codex's request for this model offers.
ToolStage toolStage(const Context& context, os::HTTPClientRequest request, const nlohmann::ordered_json& body,
                    const Connection& connection, const CheckOptions& options) {
  std::vector<ToolProbe> probes = toolProbes(body);
  if (probes.empty()) return {.ok = true, .message = std::string(kToolsNotOffered)};
  std::vector<ToolReply> replies;
  for (const ToolProbe& probe : probes) {
    request.body = json::encodeCompact(probe.body);
    Attempt attempt = sendWithRetries(context, request, connection, options);
    // The check's time ran out in this probe: the stage judges those that finished.
    bool outOfTime = !context.cancelled() && timeIsUp(options);
    if (attempt.outcome.verdict == Verdict::timeout && outOfTime) break;
    replies.push_back({.probe = probe,
                       .verdict = attempt.outcome.verdict,
                       .refusal = attempt.outcome.message,
                       .answer = readToolAnswer(probe, attempt.outputItems)});
  }
  return judgeToolStage(replies, probes.size() - replies.size());
}

}  // namespace

CheckOutcome checkConnection(const Context& context, const Connection& connection, const CheckOptions& options) {
  Clock::time_point started = Clock::now();
  const ClientIdentity& identity = options.identity;
  auto baseURL = normalizeURL(connection.baseURL);
  if (!baseURL) return verdictOutcome(Verdict::rejected, baseURL.error().message);
  auto seed = os::randomBytes(128);
  if (!seed) return verdictOutcome(Verdict::failed, "无法生成测试请求：" + seed.error().message);

  CodexRequest codex = codexRequest(connection, identity, *seed, options.keys);
  os::HTTPClientRequest request;
  request.method = "POST";
  request.url = *baseURL + "/responses" + codex.query;
  request.headers = std::move(codex.headers);
  request.body = json::encodeCompact(codex.body);
  request.acceptCompressed = true;
  request.timeout = options.deadline;
  request.methodKeepingRedirectsOnly = true;  // a 301 to 303 is the reply itself

  Attempt turn = sendWithRetries(context, request, connection, options);
  CheckOutcome outcome = std::move(turn.outcome);
  outcome.client = identity.shownName;
  if (outcome.verdict == Verdict::version) {
    outcome.message += "本次测试以 " + identity.shownName + "（Codex " + std::string(kCodexVersion) + "）的身份发出。";
  }
  if (outcome.verdict != Verdict::ok) return outcome;
  outcome.totalMs = millisecondsSince(started);
  if (options.tools) {
    if (options.progress) options.progress->stage(CheckProgress::Stage::tools);
    outcome.tools = toolStage(context, request, codex.body, connection, options);
    if (!outcome.tools->ok) outcome.verdict = Verdict::tools;
  }
  outcome.message = passedMessage(outcome, turn.failures, outcome.verdict == Verdict::ok);
  return outcome;
}

}  // namespace zarmo
