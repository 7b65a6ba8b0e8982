/*
 * Maps a Content-Encoding value to a coding and wraps the raw body in a reader that inflates on
 * demand. Each read pulls compressed bytes from the raw body only when the input buffer is used
 * up, and lets zlib write straight into the caller's buffer. The zlib state lives across reads and
 * is set up on the first one that has input, because the format may depend on those bytes.
 */
#include "os/content_decoding.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "base/text.h"

namespace zarmo::os {
namespace {

class InflatingBody final : public HTTPBody {
 public:
  InflatingBody(std::unique_ptr<HTTPBody> raw, ContentCoding coding)
      : raw_(std::move(raw)), coding_(coding) {}

  ~InflatingBody() override {
    // inflateEnd belongs only to a stream that inflateInit2 has set up, and a body dropped before
    // its first bytes has none.
    if (started_) inflateEnd(&stream_);
  }

  Result<std::size_t> read(std::span<char> buffer) override {
    // Zero means the end of the body, so the loop below must not return it while the stream goes
    // on.
    if (ended_ || buffer.empty()) return std::size_t{0};
    stream_.next_out = reinterpret_cast<Bytef*>(buffer.data());
    // avail_out is narrower than size_t on common 64-bit systems; the cap of 1 GiB keeps the cast
    // from cutting off high bits.
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(buffer.size(), 1u << 30));
    while (true) {
      if (stream_.avail_in == 0) {
        auto count = raw_->read(input_);
        if (!count) return fail(count.error());
        // The raw body ended but zlib has not seen the end of its stream, so the reply was cut
        // short.
        if (*count == 0) return fail("the compressed body ended before its last block");
        stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
        stream_.avail_in = static_cast<uInt>(*count);
      }
      if (!started_) {
        if (auto begun = begin(); !begun) return fail(begun.error());
      }
      int result = inflate(&stream_, Z_NO_FLUSH);
      std::size_t produced = reinterpret_cast<char*>(stream_.next_out) - buffer.data();
      if (result == Z_STREAM_END) {
        ended_ = true;  // what follows the stream is not part of the body
        return produced;
      }
      // Z_BUF_ERROR only says that no progress was possible this time; the loop goes on with more
      // input.
      if (result != Z_OK && result != Z_BUF_ERROR) {
        return fail("the compressed body is corrupt" +
                    std::string(stream_.msg != nullptr ? std::string(": ") + stream_.msg : ""));
      }
      // With nothing produced yet, for instance while only header bytes were consumed, the loop
      // continues.
      if (produced > 0) return produced;
    }
  }

 private:
  // Chooses the window format once the first bytes are in: "deflate" should be zlib-wrapped, but
  // some servers send the raw stream, as curl and browsers accept too.
  Status begin() {
    // Adding 16 makes zlib expect a gzip wrapper; a negative value, as below, means raw deflate
    // without header or checksum.
    int windowBits = 16 + MAX_WBITS;
    if (coding_ == ContentCoding::deflate) {
      // A zlib header has method 8 in its low four bits and is a multiple of 31 as a big-endian
      // number: 0x78 0x9c gives 30876, which is 31 * 996.
      bool zlibHeader = stream_.avail_in >= 2 && (stream_.next_in[0] & 0x0f) == Z_DEFLATED &&
                        ((stream_.next_in[0] << 8) | stream_.next_in[1]) % 31 == 0;
      windowBits = zlibHeader ? MAX_WBITS : -MAX_WBITS;
    }
    if (inflateInit2(&stream_, windowBits) != Z_OK) return fail("cannot start decoding the body");
    started_ = true;
    return {};
  }

  std::unique_ptr<HTTPBody> raw_;
  ContentCoding coding_;
  z_stream stream_{};
  bool started_ = false;
  bool ended_ = false;
  std::array<char, 16 * 1024> input_;
};

}  // namespace

Result<ContentCoding> contentCodingOf(std::string_view contentEncoding) {
  std::string name = trimSpace(contentEncoding);
  for (char& c : name) c = lowerASCII(c);
  if (name.empty() || name == "identity") return ContentCoding::identity;
  if (name == "gzip" || name == "x-gzip") return ContentCoding::gzip;
  if (name == "deflate") return ContentCoding::deflate;
  return fail("the reply is encoded as \"" + cutUTF8(name, 64) + "\", which was not offered");
}

std::unique_ptr<HTTPBody> decodedBody(std::unique_ptr<HTTPBody> raw, ContentCoding coding) {
  if (coding == ContentCoding::identity) return raw;
  return std::make_unique<InflatingBody>(std::move(raw), coding);
}

}  // namespace zarmo::os
