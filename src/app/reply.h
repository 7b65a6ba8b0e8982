// The two API reply writers. Every API reply is JSON written by writeJSON; an error reply is a
// status and an object with the single key "error".
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "app/http.h"

namespace zarmo {

// Writes the value compactly, followed by one line feed; the status is whatever was set before.
void writeJSON(HTTPResponse& response, const nlohmann::ordered_json& value);

void apiError(HTTPResponse& response, std::string_view message, unsigned status);

// A reply whose single key "message" holds the text.
void writeMessage(HTTPResponse& response, std::string_view message);

// The platform's plain-text rejection: text/plain, nosniff, the status and the text plus "\n".
void plainError(HTTPResponse& response, std::string_view text, unsigned status);

}  // namespace zarmo
