// The verified download of an installer. The destination is written only by a final rename, so it
// always holds either its earlier content or the complete, checked new file; a destination whose
// content already has the expected digest is reused without touching the network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/version.h"

namespace zarmo {

inline constexpr std::string_view kDownloadUserAgent = "ZarmoCodexInstaller/" ZARMO_VERSION;

// Fetches `url` into `destination`. `expectedDigest` is 64 lower-case hex characters, or empty for
// no check (then only https:// URLs are allowed). A body of more than `limit` bytes is refused.
// The context's deadline and the client's own 15 minutes bound the whole transfer. On failure the
// error's text is the message for the user, the destination is unchanged and no temporary
// "app-download-*.partial" file is left in its folder.
Status downloadFile(const Context& context, std::string_view url,
                    const std::filesystem::path& destination, std::string_view expectedDigest,
                    std::int64_t limit);

}  // namespace zarmo
