/*
 * Turns a Codex session file into a list of finished turns with their provider, model and outcome.
 * readSessionFile takes the whole of a small file, or the head and tail of a large one, and hands
 * the text to turnsOfSessionText. That function goes through the lines in order, carrying
 * provider, model and a rewritten-edit flag from record to record, and adds a turn when it meets
 * the record that ends it. Cheap text tests come before decoding, so long lines of conversation
 * are mostly skipped unparsed.
 */
#include "doctor/session_reader.h"

#include <array>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "connection/check_verdict.h"
#include "os/os.h"

namespace zarmo {
namespace {

using json::Value;

// Codex's own records, read as Codex reads JSON; nullptr for no object at all.
const Value* member(const Value* object, std::string_view name) {
  // Passing null through lets lookups be chained, as with payload and then error, without a test
  // at each step.
  return object == nullptr ? nullptr : codexMember(*object, name);
}

std::string stringOf(const Value* value) {
  // A missing value and one of another type both give an empty string, which the callers take as
  // not set.
  return value && value->kind == Value::Kind::String ? value->string : std::string();
}

std::optional<int> integerOf(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->kind == Value::Kind::Integer) return static_cast<int>(value->integer);
  if (value->kind == Value::Kind::Unsigned && value->unsignedInteger < 1000) return static_cast<int>(value->unsignedInteger);
  return std::nullopt;
}

// codex_error_info: a variant name as a string ("model_not_found", "other"), or an object whose
// one member is the variant, possibly holding http_status_code.
void readErrorInfo(const Value* info, RecordedError& error) {
  if (info == nullptr) return;
  if (info->kind == Value::Kind::String) {
    error.errorKind = info->string;
    return;
  }
  if (info->kind != Value::Kind::Object || info->members.empty()) return;
  // {"http_connection_failed":{"http_status_code":401}} gives that kind with status 401; a plain
  // string gives the kind alone.
  error.errorKind = info->members.front().first;
  error.httpStatus = integerOf(member(&info->members.front().second, "http_status_code"));
}

// The record kinds a verdict needs, recognised by text before anything is decoded.
bool mayMatter(std::string_view line) {
  // A match is only a hint, since a prompt may contain the same words. The decoded type decides
  // later, so a false match costs one parse.
  for (std::string_view mark : {"\"task_started\"", "\"task_complete\"", "\"turn_aborted\"",
                                "\"thread_settings_applied\"", "\"turn_context\"", "\"token_usage_record\"",
                                "\"session_meta\""}) {
    if (line.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

// A relay's function_call named apply_patch, recognised without decoding the line: its arguments
// (the patch) may be long and are never looked at.
bool isRewrittenEditCall(std::string_view line) {
  // The marks fit records written without spaces. The quotes around function_call keep a
  // custom_tool_call, the proper form of the edit tool, from matching.
  return line.find("\"type\":\"response_item\"") != std::string_view::npos &&
         line.find("\"type\":\"function_call\"") != std::string_view::npos &&
         line.find("\"name\":\"apply_patch\"") != std::string_view::npos;
}

}  // namespace

std::string sessionProviderOfHead(std::string_view head) {
  // Searched as text because the head may end in the middle of a record, which could not be
  // parsed. The first occurrence counts, and a value that is unclosed or longer than 200 bytes
  // gives an empty result.
  constexpr std::string_view kMark = "\"model_provider\":\"";
  std::size_t at = head.find(kMark);
  if (at == std::string_view::npos) return {};
  std::string_view rest = head.substr(at + kMark.size());
  std::size_t end = rest.find('"');
  if (end == std::string_view::npos || end > 200) return {};
  return std::string(rest.substr(0, end));
}

std::vector<RecordedTurn> turnsOfSessionText(std::string_view text, std::string_view sessionProvider) {
  std::vector<RecordedTurn> turns;
  // Provider and model outlive a turn: later turns keep the last values seen until another record
  // names new ones.
  std::string provider(sessionProvider);
  std::string model;
  bool rewritten = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // Without a line end, substr takes all that is left, so a last line lacking its newline is
    // still read.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Must come before the size test below, because a call carrying a long patch may exceed the
    // line limit and would otherwise go unnoticed.
    if (isRewrittenEditCall(line)) {
      rewritten = true;
      continue;
    }
    if (line.size() > kRecordLineLimit || !mayMatter(line)) continue;
    auto record = json::parseFirst(line);
    if (!record) continue;
    const std::string type = stringOf(member(&*record, "type"));
    const Value* payload = member(&*record, "payload");
    const std::string kind = stringOf(member(payload, "type"));
    if (type == "session_meta") {
      // An empty name does not replace a known one; the same holds for the other records that set
      // provider or model.
      if (auto named = stringOf(member(payload, "model_provider")); !named.empty()) provider = named;
    } else if (type == "turn_context" || type == "token_usage_record") {
      if (auto named = stringOf(member(payload, "model")); !named.empty()) model = named;
    } else if (type == "event_msg" && kind == "thread_settings_applied") {
      const Value* settings = member(payload, "thread_settings");
      if (auto named = stringOf(member(settings, "model_provider_id")); !named.empty()) provider = named;
      if (auto named = stringOf(member(settings, "model")); !named.empty()) model = named;
    } else if (type == "event_msg" && kind == "task_started") {
      // Drops a flag left by a turn whose end was never recorded, so that it does not colour the
      // next one.
      rewritten = false;
    } else if (type == "event_msg" && (kind == "task_complete" || kind == "turn_aborted")) {
      RecordedTurn turn{.time = stringOf(member(&*record, "timestamp")), .provider = provider, .model = model};
      const Value* error = member(payload, "error");
      // The order sets precedence: an abort wins over an error, and an error over a rewritten
      // edit. An error member that is absent or null is no failure, so such a turn is completed,
      // or edit-rewritten when the flag is set.
      if (kind == "turn_aborted") {
        turn.outcome = TurnOutcome::interrupted;
      } else if (error != nullptr && error->kind == Value::Kind::Object) {
        turn.outcome = TurnOutcome::failed;
        RecordedError recorded{.message = stringOf(member(error, "message"))};
        readErrorInfo(member(error, "codex_error_info"), recorded);
        turn.error = std::move(recorded);
      } else if (rewritten) {
        turn.outcome = TurnOutcome::editRewritten;
      }
      rewritten = false;
      turns.push_back(std::move(turn));
    }
  }
  return turns;
}

Result<std::vector<RecordedTurn>> readSessionFile(const std::filesystem::path& file) {
  if (pathToUTF8(file).ends_with(".zst")) return fail("压缩的会话记录（.jsonl.zst）无法读取，已跳过");
  auto opened = os::openRegularFile(file, os::Links::refuse);
  if (!opened) return fail(opened.error());
  if (*opened == nullptr) return std::vector<RecordedTurn>();  // gone since it was listed
  os::ReadableFile& reader = **opened;
  auto size = reader.size();
  if (!size) return fail(size.error());
  auto readUpTo = [&](std::size_t limit) -> Result<std::string> {
    std::string bytes(limit, '\0');
    std::size_t filled = 0;
    // One read may deliver fewer bytes than asked for, so it repeats until the buffer is full or a
    // read of 0 marks the end; the string is then cut to what arrived.
    while (filled < limit) {
      auto count = reader.read(std::span<char>(bytes.data() + filled, limit - filled));
      if (!count) return fail(count.error());
      if (*count == 0) break;
      filled += *count;
    }
    bytes.resize(filled);
    return bytes;
  };
  std::string head;
  const bool whole = *size <= kSessionTailBytes;
  // In a large file the record naming the provider may lie before the tail, so the head is read
  // first and the reader then moves to the last kSessionTailBytes. The two may overlap, which does
  // no harm as the head serves only to find the provider.
  if (!whole) {
    auto read = readUpTo(kSessionHeadBytes);
    if (!read) return fail(read.error());
    head = std::move(*read);
    if (Status moved = reader.seek(*size - kSessionTailBytes); !moved) return fail(moved.error());
  }
  auto tail = readUpTo(kSessionTailBytes);
  if (!tail) return fail(tail.error());
  std::string_view text = *tail;
  if (!whole) {
    // The first line read from the middle of a file is a piece of a record.
    std::size_t first = text.find('\n');
    // If the tail has no line end at all, it is one piece of a single record and no text is left
    // to read.
    text = first == std::string_view::npos ? std::string_view() : text.substr(first + 1);
  }
  if (whole) head = std::string(text.substr(0, kSessionHeadBytes));
  // The provider from the head is just the starting value; records in the text that name another
  // replace it.
  return turnsOfSessionText(text, sessionProviderOfHead(head));
}

std::string_view outcomeWord(TurnOutcome outcome) {
  switch (outcome) {
    case TurnOutcome::failed: return "failed";
    case TurnOutcome::interrupted: return "interrupted";
    case TurnOutcome::editRewritten: return "edit-rewritten";
    // Leaves the switch so that the return below serves completed as well as any value outside the
    // enum.
    case TurnOutcome::completed: break;
  }
  return "completed";
}

}  // namespace zarmo
