// What a failed turn's error, as Codex recorded it, means in the connection check's words. Codex
// keeps the provider's refusal inside its own sentence ("unexpected status 401 Unauthorized: <the
// provider's message>, url: …", "exceeded retry limit, last status: 429 …", "stream disconnected
// before completion: …", or a 400's raw body alone); the status and the provider's text are taken
// back out and judged by the check's own rules, so a refusal gets the same verdict and message
// whether the check met it or Codex did.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "connection/connection_check.h"

namespace zarmo {

struct RecordedError {
  std::string message;                 // Codex's error message, as recorded
  std::optional<int> httpStatus{};     // from codex_error_info, where it names one
  std::string errorKind{};             // codex_error_info's variant name ("model_not_found", "other", …)
};

// The check's verdict and message for the error; `model` is the turn's model, named in messages.
CheckOutcome judgeRecordedError(const RecordedError& error, std::string_view model);

// A short next step for a verdict, for a turn that already failed in the user's Codex.
std::string_view doctorAdvice(Verdict verdict);

}  // namespace zarmo
