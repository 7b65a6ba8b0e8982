/*
 * Fills in a response's body and, for errors, its status. The JSON replies all end in writeJSON,
 * while plainError writes its text and headers directly.
 */
#include "app/reply.h"

#include "base/json.h"
#include "base/redactor.h"

namespace zarmo {

void writeJSON(HTTPResponse& response, const nlohmann::ordered_json& value) {
  response.body = json::encodeCompact(value) + "\n";
}

// With "busy" and 409 the status becomes 409 and the body {"error":"busy"} plus a line feed.
void apiError(HTTPResponse& response, std::string_view message, unsigned status) {
  response.status = status;
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  // An error may quote a system's or a peer's text; an address in it loses its secrets.
  reply["error"] = Redactor().redact(message);
  writeJSON(response, reply);
}

// Unlike apiError, this leaves the status alone and sends the text unredacted.
void writeMessage(HTTPResponse& response, std::string_view message) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["message"] = std::string(message);
  writeJSON(response, reply);
}

void plainError(HTTPResponse& response, std::string_view text, unsigned status) {
  response.status = status;
  // A length set for an earlier body would not match this one.
  response.removeHeader("Content-Length");
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.body = std::string(text) + "\n";
}

}  // namespace zarmo
