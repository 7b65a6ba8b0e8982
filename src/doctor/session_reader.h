// Reading one Codex session file for the turns it ended: when, with which provider and model, and
// how (completed, failed with Codex's error, interrupted, or completed after a relay rewrote the
// freeform edit tool into a function call, so nothing was edited). Only the last bytes of a large
// file are read, only the few record kinds a verdict needs are decoded, and nothing of prompts,
// replies, code, tool arguments or paths is kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "doctor/turn_verdict.h"

namespace zarmo {

// Bytes read from the end of a session file, and from its start for the session's provider when
// the end did not name one.
inline constexpr std::size_t kSessionTailBytes = 512 * 1024;
inline constexpr std::size_t kSessionHeadBytes = 16 * 1024;
// A record line longer than this is never decoded (tool outputs and instructions live there).
inline constexpr std::size_t kRecordLineLimit = 64 * 1024;

enum class TurnOutcome { completed, failed, interrupted, editRewritten };

struct RecordedTurn {
  std::string time;      // ISO UTC, as Codex recorded the turn's end
  std::string provider;  // the model_provider_id
  std::string model;
  TurnOutcome outcome = TurnOutcome::completed;
  std::optional<RecordedError> error{};  // for a failed turn
};

// The turns a session text ends, oldest first. `sessionProvider` is the session's provider when
// known from elsewhere (the file's start).
std::vector<RecordedTurn> turnsOfSessionText(std::string_view text, std::string_view sessionProvider = {});

// The provider a session_meta record names, found in the first bytes of a file by text alone
// (that record holds Codex's whole instructions, too long to decode).
std::string sessionProviderOfHead(std::string_view head);

// One session file's turns, oldest first. A file of .jsonl.zst is refused (no decoder is built
// in); one that cannot be opened or read is an error.
Result<std::vector<RecordedTurn>> readSessionFile(const std::filesystem::path& file);

std::string_view outcomeWord(TurnOutcome outcome);

}  // namespace zarmo
