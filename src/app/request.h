// Decoding the JSON body of every POST route into the Request record (job/request.h), a fresh
// record per request, so absent keys leave fields empty/false.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "job/request.h"

namespace zarmo {

// Decodes the first JSON value of a body (already cut to the body limit); text after it is not
// read. Fails for an empty body, malformed JSON or a value of the wrong type.
Result<Request> decodeRequest(std::string_view body);

}  // namespace zarmo
