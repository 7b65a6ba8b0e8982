// Content-Encoding of a reply body, decoded as the caller pulls it. Only gzip and deflate are
// offered: zlib inflates into the caller's own buffer, so however far a small reply would expand,
// the decoder holds one input buffer and zlib's window, and the caller's read limit counts
// decoded bytes. Both HTTP clients hand this layer the raw body; neither decodes on its own.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "os/http_client.h"

namespace zarmo::os {

// The value of Accept-Encoding for a request that accepts compressed replies.
inline constexpr std::string_view kOfferedEncodings = "gzip, deflate";

enum class ContentCoding { identity, gzip, deflate };

// The coding a Content-Encoding value names: empty or "identity" is none; gzip, x-gzip and
// deflate are decoded; anything else (br, zstd, a stack of codings) was never offered and is an
// error.
Result<ContentCoding> contentCodingOf(std::string_view contentEncoding);

// Reads `raw` and yields its decoded bytes; a stream that is corrupt or ends before its last
// block is an error. An identity body is returned as it is.
std::unique_ptr<HTTPBody> decodedBody(std::unique_ptr<HTTPBody> raw, ContentCoding coding);

}  // namespace zarmo::os
