/*
 * Turns what a provider sent back into a verdict and a message for the user. An HTTP refusal goes
 * through judgeRefusal and a failure event through judgeFailureEvent; both first get the redacted,
 * shortened text from providerText, then try the names... matchers in a fixed order where the
 * first match decides. readCompletion instead checks a response.completed event member by member
 * and reports the first problem found. Two member lookups serve these paths: findMember ignores
 * case and feeds messages, while codexMember is exact and feeds the format checks. No state is
 * kept between calls.
 */
#include "connection/check_verdict.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>

#include "base/json.h"
#include "base/redactor.h"
#include "base/text.h"

namespace zarmo {

namespace {

bool containsFold(std::string_view text, std::string_view needle) {
  // std::search finds an empty needle at the start of any non-empty text. Without this line, an
  // empty connection.model would count as named in nearly every provider message.
  if (needle.empty()) return false;
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
           return lowerASCII(a) == lowerASCII(b);
         }) != text.end();
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return containsFold(text, needle); });
}

// Gives nullptr for anything but an object, so lookups can be chained without checking the kind at
// each level. The result points into the given value and is valid only while that value lives.
const json::Value* findMember(const json::Value& object, std::string_view name) {
  if (object.kind != json::Value::Kind::Object) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& [key, value] : object.members) {
    if (equalFoldASCII(key, name)) found = &value;  // a later member wins
  }
  return found;
}

// A member of another kind counts as missing, so callers move on to the next place a message may
// be.
const std::string* stringMember(const json::Value& object, std::string_view name) {
  const json::Value* value = findMember(object, name);
  return value && value->kind == json::Value::Kind::String ? &value->string : nullptr;
}

// The message of a JSON error body or event: error.message, error as a string, response.error
// (of a failed response), or message / detail / msg at the top level.
const std::string* jsonMessage(const json::Value& value) {
  // A top-level "error" is tried before "response". With
  // {"error":null,"response":{"error":{"message":"x"}}} the null holder yields nothing, the second
  // holder has no message of its own, and its inner error gives "x".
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

// Used as a veto in judgeRefusal: a complaint about tools often mentions the model or reasoning
// too, and must not send the user off to change those settings.
bool namesTools(std::string_view text) {
  return containsAny(text, {"tool", "web_search", "namespace", "function"});
}

bool namesEffort(std::string_view text) {
  return containsAny(text, {"reasoning", "effort", "推理"});
}

bool namesModel(std::string_view text, const Connection& connection) {
  // These phrases are enough alone. Otherwise the text needs both a subject (the word for model,
  // or the configured model's ID) and a word of refusal, so "the model is busy" does not match but
  // "model x does not exist" does.
  if (containsAny(text, {"model_not_found", "no such model", "无可用渠道", "模型不存在"})) return true;
  bool model = containsAny(text, {"model", "模型"}) || containsFold(text, connection.model);
  return model && containsAny(text, {"not found", "does not exist", "not exist", "unknown",
                                     "not supported", "unsupported", "invalid", "not available",
                                     "no access", "不存在", "不支持", "无效", "未找到", "无权"});
}

// Narrow on purpose: "insufficient permissions" is a key problem, not a quota one. new-api's
// relays say "insufficient_user_quota" and "预扣费额度失败".
bool namesQuota(std::string_view text) {
  return containsAny(text, {"insufficient_quota", "insufficient_user_quota", "exceeded your current quota",
                            "quota exceeded", "balance", "余额", "额度", "欠费"});
}

// A relay that admits only Codex's own clients (sub2api's "codex_cli_only" and its kin).
bool namesOfficialClients(std::string_view text) {
  return containsAny(text, {"official client", "official codex", "codex_cli_only", "codex cli only",
                            "only codex", "官方客户端", "官方 Codex", "官方Codex", "仅允许 Codex", "仅允许Codex",
                            "仅支持 Codex", "仅支持Codex"});
}

// A refusal of the client's version: it names a version bound or asks for an upgrade.
bool namesClientVersion(std::string_view text) {
  // The word "version" alone proves little, so a bound or upgrade word must accompany it: "version
  // too old" matches, "API version 2" does not. The Chinese phrases below already hold both parts
  // and match alone.
  bool bound = containsAny(text, {"version"}) &&
               containsAny(text, {"minimum", "maximum", "too low", "too high", "too old", "too new", "upgrade",
                                  "at least", "at most", "below", "above", "not supported", "unsupported"});
  return bound || containsAny(text, {"版本过低", "版本过高", "最低版本", "最高版本", "请升级", "升级 Codex", "升级Codex"});
}

// Treats a missing member and a JSON null alike. Callers test it first, which is what makes the
// dereference after it valid.
bool isNull(const json::Value* value) { return value == nullptr || value->kind == json::Value::Kind::Null; }

// A number held as Unsigned still counts while it fits a signed 64-bit integer, so
// 9223372036854775807 passes and 9223372036854775808 does not. A Float is refused even when its
// value is whole.
bool isInteger64(const json::Value& value) {
  return value.kind == json::Value::Kind::Integer ||
         (value.kind == json::Value::Kind::Unsigned &&
          value.unsignedInteger <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

bool isNumber(const json::Value& value) {
  return isInteger64(value) || value.kind == json::Value::Kind::Unsigned || value.kind == json::Value::Kind::Float;
}

// Whether Codex reads the data as an event at all: an object whose "type" is a string, whose
// optional string and integer members are of their types or null, none of them given twice.
bool readableEvent(const json::Value& data) {
  if (data.kind != json::Value::Kind::Object) return false;
  static constexpr std::string_view kKnown[] = {"type", "headers", "metadata", "response", "response_id", "error",
                                                "item", "item_id", "call_id", "delta", "text", "summary_index",
                                                "content_index", "safety_buffering"};
  // Duplicates must be looked for here, because codexMember below would silently take the last
  // one. Names are compared exactly, so "type" and "Type" are not duplicates.
  for (std::string_view name : kKnown) {
    std::size_t times = std::count_if(data.members.begin(), data.members.end(),
                                      [&](const auto& member) { return member.first == name; });
    if (times > 1) return false;
  }
  // readCompletion relies on this check: it dereferences the type without testing it again.
  const json::Value* type = codexMember(data, "type");
  if (type == nullptr || type->kind != json::Value::Kind::String) return false;
  for (std::string_view name : {"item_id", "call_id", "delta", "text"}) {
    const json::Value* value = codexMember(data, name);
    if (!isNull(value) && value->kind != json::Value::Kind::String) return false;
  }
  for (std::string_view name : {"summary_index", "content_index"}) {
    const json::Value* value = codexMember(data, name);
    if (!isNull(value) && !isInteger64(*value)) return false;
  }
  return true;
}

// What is wrong with a required integer member, or nothing.
std::optional<std::string> integerProblem(const json::Value& object, std::string_view path, std::string_view name) {
  // Unlike the optional members, a null here is a problem: it is present but not an integer. For
  // path "response.usage" and name "input_tokens", the texts start with "response.usage" when it
  // is missing and "response.usage.input_tokens" when it is of the wrong kind.
  const json::Value* value = codexMember(object, name);
  std::string full = std::string(path) + "." + std::string(name);
  if (value == nullptr) return std::string(path) + " 缺少 " + std::string(name);
  if (!isInteger64(*value)) return full + " 不是整数";
  return std::nullopt;
}

// An optional object member: absent or null is fine, an object is checked by `inner`.
template <typename Inner>
std::optional<std::string> optionalObjectProblem(const json::Value& object, std::string_view path,
                                                 std::string_view name, Inner inner) {
  const json::Value* value = codexMember(object, name);
  if (isNull(value)) return std::nullopt;
  // The extended path is handed to `inner`, so nested problems name their full place, such as
  // "response.usage.input_tokens_details.cached_tokens".
  std::string full = std::string(path) + "." + std::string(name);
  if (value->kind != json::Value::Kind::Object) return full + " 不是对象";
  return inner(*value, full);
}

std::optional<std::string> usageProblem(const json::Value& usage, const std::string& path) {
  // Checked before the general loop, which would only report input_tokens as missing and not tell
  // the user that the usage is in another API's format. A usage that has input_tokens passes on
  // even if the other names are there too.
  if (codexMember(usage, "input_tokens") == nullptr &&
      (codexMember(usage, "prompt_tokens") != nullptr || codexMember(usage, "completion_tokens") != nullptr)) {
    return path + " 是 Chat Completions 的格式（prompt_tokens/completion_tokens），缺少 input_tokens";
  }
  for (std::string_view name : {"input_tokens", "output_tokens", "total_tokens"}) {
    if (auto problem = integerProblem(usage, path, name)) return problem;
  }
  auto inputDetails = optionalObjectProblem(usage, path, "input_tokens_details",
                                            [](const json::Value& details, const std::string& at) {
    // The details object may be absent, but once present it must hold cached_tokens.
    // cache_write_tokens may be left out, yet an explicit null is refused, since only absence is
    // excused here.
    if (auto problem = integerProblem(details, at, "cached_tokens")) return problem;
    const json::Value* written = codexMember(details, "cache_write_tokens");
    if (written != nullptr && !isInteger64(*written)) return std::optional<std::string>(at + ".cache_write_tokens 不是整数");
    return std::optional<std::string>();
  });
  if (inputDetails) return inputDetails;
  auto outputDetails = optionalObjectProblem(usage, path, "output_tokens_details",
                                             [](const json::Value& details, const std::string& at) {
    return integerProblem(details, at, "reasoning_tokens");
  });
  if (outputDetails) return outputDetails;
  // Absent, null and any kind of number pass, including fractions and values beyond the signed
  // 64-bit range.
  const json::Value* units = codexMember(usage, "codex_rollout_budget_units");
  if (!isNull(units) && !isNumber(*units)) return path + ".codex_rollout_budget_units 不是数字";
  return std::nullopt;
}

// Stops at the first problem, so the order of the checks decides which one the user reads. Only id
// is required; usage, usage_metadata and end_turn may be absent or null.
std::optional<std::string> responseProblem(const json::Value& response) {
  if (response.kind != json::Value::Kind::Object) return "response 不是对象";
  const json::Value* id = codexMember(response, "id");
  if (id == nullptr) return "response 缺少 id";
  if (id->kind != json::Value::Kind::String) return "response.id 不是字符串";
  if (auto usage = optionalObjectProblem(response, "response", "usage", usageProblem)) return usage;
  const json::Value* metadata = codexMember(response, "usage_metadata");
  if (!isNull(metadata) && metadata->kind != json::Value::Kind::Object) return "response.usage_metadata 不是对象";
  const json::Value* endTurn = codexMember(response, "end_turn");
  if (!isNull(endTurn) && endTurn->kind != json::Value::Kind::Boolean) return "response.end_turn 不是布尔值";
  return std::nullopt;
}

}  // namespace

// Matches the name with its exact case and lets the last duplicate win. It does not look at the
// value's kind, and the pointer it returns lives only as long as `object`.
const json::Value* codexMember(const json::Value& object, std::string_view name) {
  const json::Value* found = nullptr;
  for (const auto& [key, value] : object.members) {
    if (key == name) found = &value;
  }
  return found;
}

// Accepts both forms of Retry-After: "120" gives 120 seconds, and a date gives the time from `now`
// until then. An empty or unreadable header gives nullopt, which differs from zero, the answer for
// a date already past.
std::optional<std::chrono::seconds> retryAfterDelay(std::string_view header, std::chrono::system_clock::time_point now) {
  if (header.empty()) return std::nullopt;
  if (std::all_of(header.begin(), header.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Also keeps std::stoll from throwing on a digit string too long for its type.
    if (header.size() > 9) return std::chrono::seconds(999'999'999);  // far past any deadline
    return std::chrono::seconds(std::stoll(std::string(header)));
  }
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Each buffer has room for the three letters that the %3 widths allow, plus the terminating
  // zero. Widening a scan width means enlarging its buffer.
  char weekday[4] = {}, month[4] = {}, zone[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  std::string text(header);
  // Eight conversions are expected, as %n is not counted. `used` stays 0 if the scan stops early
  // and otherwise marks where it ended, so comparing it with the size refuses trailing text. The
  // weekday is read but not compared with the date.
  if (std::sscanf(text.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", weekday, &day, month, &year,
                  &hour, &minute, &second, zone, &used) != 8 ||
      static_cast<std::size_t>(used) != text.size() || std::string_view(zone) != "GMT") {
    return std::nullopt;
  }
  // Each month starts at a multiple of three: "Nov" is found at 30, and 30 / 3 + 1 = 11. The
  // remainder test refuses matches across two names, such as "anF" at 1, and the length test
  // refuses a lone "J", which would be found at 0.
  std::size_t monthAt = kMonths.find(month);
  if (std::string_view(month).size() != 3 || monthAt == std::string_view::npos || monthAt % 3 != 0) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(monthAt / 3 + 1)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() refuses days that the month does not have, such as 31 Feb. Second 60 is let through
  // for leap seconds.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  auto at = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
            std::chrono::seconds(second);
  // Rounds up so that a wait never ends before the given time: 1.2 seconds left becomes 2.
  auto wait = std::chrono::ceil<std::chrono::seconds>(at - now);
  return std::max(wait, std::chrono::seconds(0));
}

// Looks only at error.type and error.code, compared exactly, and not at the message wording. A
// body that is not JSON, or whose error is not an object, gives false, and judgeRefusal then
// treats a 429 as an ordinary limit.
bool quotaExhausted(std::string_view body) {
  auto parsed = json::parseFirst(body);
  const json::Value* error = parsed ? codexMember(*parsed, "error") : nullptr;
  if (error == nullptr || error->kind != json::Value::Kind::Object) return false;
  for (std::string_view name : {"type", "code"}) {
    const json::Value* value = codexMember(*error, name);
    if (value != nullptr && value->kind == json::Value::Kind::String && value->string == "insufficient_quota") return true;
  }
  return false;
}

CompletionReading readCompletion(const json::Value* data) {
  using Kind = CompletionReading::Kind;
  // The order matters: the null test guards readableEvent, and readableEvent guarantees a string
  // type for the comparison.
  if (data == nullptr || !readableEvent(*data) || codexMember(*data, "type")->string != "response.completed") {
    return {Kind::skipped};
  }
  // A completion event without a response object, or with a null one, is skipped rather than
  // called unreadable. One with a malformed response is unreadable and carries the reason.
  const json::Value* response = codexMember(*data, "response");
  if (isNull(response)) return {Kind::skipped};
  if (auto problem = responseProblem(*response)) return {Kind::unreadable, std::move(*problem)};
  return {Kind::completed};
}

CheckOutcome verdictOutcome(Verdict verdict, std::string message) {
  return CheckOutcome{.verdict = verdict, .message = std::move(message)};
}

// Prefers the message inside a JSON body and falls back to the whole trimmed body, so JSON without
// a known message member is quoted as it is. The result is redacted, on one line, and cut to
// kQuotedTextLimit; it is empty for a web page or an empty body.
std::string providerText(std::string_view body, std::string_view key, const std::vector<std::string>& carried,
                         const Context& context) {
  std::string text;
  // `parsed` must outlive `message`, which points into it.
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
  for (const std::string& value : carried) redactor.addSecret(value);
  text = redactor.redact(text, context);
  std::string folded;
  folded.reserve(std::min(text.size(), kQuotedTextLimit * 2));
  for (char c : text) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, compare
    // below 0x20 and be dropped as control characters.
    bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    if (control || c == ' ') {
      // Runs of spaces and control characters become one space and leading ones vanish, so
      // "bad\r\n  key" reads "bad key".
      if (!folded.empty() && folded.back() != ' ') folded += ' ';
    } else {
      folded += c;
    }
    // Bounds the work on a huge body while leaving twice the limit, so the second redaction sees
    // past the point of the final cut.
    if (folded.size() > kQuotedTextLimit * 2) break;
  }
  // Folding may join what a line break split, so the redactor looks again before the cut.
  return cutUTF8(redactor.redact(trimSpace(toValidUTF8(folded))), kQuotedTextLimit);
}

// The order of the branches is the logic: specific readings of a status come before its general
// one, and the first match returns. Moving the plain 401/403 branch up, for example, would blame
// the key for version, client and quota refusals.
CheckOutcome judgeRefusal(int status, std::string_view body, const Connection& connection,
                          const std::vector<std::string>& carried, const Context& context) {
  std::string text = providerText(body, connection.key, carried, context);
  std::string said = providerSaid(text);
  std::string code = "（" + httpStatus(status) + "）";
  // A success status still counts as a failure here, because the reply was not an event stream.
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
  // The raw body is searched too, since providerText may return only the message:
  // {"error":{"message":"forbidden","code":"insufficient_quota"}} gives the text "forbidden", and
  // only the body shows the quota code.
  if ((status == 401 || status == 403) &&
      (namesQuota(text) || containsAny(body, {"insufficient_quota", "insufficient_user_quota"}))) {
    return verdictOutcome(Verdict::rateLimit, "服务提示额度不足" + code +
                                                  "，密钥本身不一定有问题；请检查账户余额与限额，或联系服务商。" + said);
  }
  if (status == 401 || status == 403) {
    return verdictOutcome(Verdict::key, "服务拒绝了 API 密钥" + code +
                                     "；请核对密钥是否完整、有效，且有权使用该服务。" + said);
  }
  // Must precede the general 429 branch, whose advice to try again later does not help when the
  // quota is used up.
  if (status == 429 && quotaExhausted(body)) {
    return verdictOutcome(Verdict::rateLimit, "服务提示额度已用完" + code +
                                                  "，Codex 遇到它会直接停止；请检查账户余额与限额。" + said);
  }
  // Every remaining 429 lands here, as does a status below 500 whose text speaks of quota, such as
  // a 400 mentioning "余额". Server errors are left to the 5xx branch.
  if (status == 429 || (status < 500 && (namesQuota(text) || containsFold(body, "insufficient_quota")))) {
    return verdictOutcome(Verdict::rateLimit, "服务提示请求过多或额度不足" + code +
                                           "；请稍后再试，或检查账户余额与限额。" + said);
  }
  if (status == 413) {
    return verdictOutcome(Verdict::rejected, "服务认为请求过大" + code +
                                              "；Codex 的请求比测试大得多，请联系服务商放宽请求大小限制。" + said);
  }
  if (status >= 500) {
    // Some relays report a missing model as a server error: a 503 saying "无可用渠道" is judged as a
    // model problem, not as an outage.
    if (namesModel(text, connection)) {
      return verdictOutcome(Verdict::model, "服务当前不提供模型 " + connection.model + code +
                                         "；请改填服务商提供的准确模型 ID。" + said);
    }
    return verdictOutcome(Verdict::server, "服务内部出错" + code + "；请稍后再试，或联系服务商。" + said);
  }
  // Comes before the model test because "reasoning effort is not supported by this model"
  // satisfies both, and the effort is the setting to change.
  if (!namesTools(text) && namesEffort(text)) {
    std::string effort = connection.reasoning.empty() ? "默认值" : connection.reasoning;
    return verdictOutcome(Verdict::effort, "服务不接受推理强度 " + effort + code +
                                        "；请换一个推理强度，或选“使用模型默认值”。" + said);
  }
  // Comes before the 404 branch, so that a 404 saying "model not found" points at the model ID and
  // not at the API address.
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

// Judges a failure reported inside the event stream, so there is no HTTP status to go by. An
// incomplete response is settled by its type alone; other events are sorted by their text and
// codes.
CheckOutcome judgeFailureEvent(std::string_view type, std::string_view data, const Connection& connection,
                               const std::vector<std::string>& carried, const Context& context) {
  std::string text = providerText(data, connection.key, carried, context);
  std::string said = providerSaid(text);
  if (type == "response.incomplete") {
    // Copied out because `parsed`, which owns the string, ends with the if block. It stays empty
    // when the data is not JSON or names no reason.
    std::string reason;
    if (auto parsed = json::parseFirst(data)) {
      const json::Value* response = findMember(*parsed, "response");
      const json::Value* details = response ? findMember(*response, "incomplete_details") : nullptr;
      if (const std::string* named = details ? stringMember(*details, "reason") : nullptr) reason = *named;
    }
    // An unknown reason is the provider's own text, so it passes through providerText for
    // redaction and shortening before it is shown.
    std::string why = reason == "max_output_tokens" ? "输出达到长度上限"
                      : reason == "content_filter" ? "内容被服务的过滤规则拦截"
                      : reason.empty()             ? "服务没有说明原因"
                                                   : "原因：" + providerText(reason, connection.key, carried);
    return verdictOutcome(Verdict::failed, "服务没有完成这次回复（" + why +
                                               "），Codex 会因此中止这一轮；请联系服务商。");
  }
  // The raw data is searched because a code may stand beside the message: with code
  // "rate_limit_exceeded" and message "slow down", the text alone would not match.
  if (namesQuota(text) || containsAny(data, {"insufficient_quota", "rate_limit_exceeded"}) ||
      containsAny(text, {"rate_limit", "rate limit"})) {
    return verdictOutcome(Verdict::rateLimit,
                   "服务在生成中提示请求过多或额度不足；请稍后再试，或检查账户余额与限额。" + said);
  }
  // Tested before the model, since a message about context length may also contain "model" and a
  // word such as "invalid", which namesModel would accept.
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
