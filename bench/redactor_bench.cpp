// The redactor on texts of 1 MiB in the worst shapes found: each shape at 1 MiB and at 4 MiB, so
// the ratio of the two times shows the growth (4 when linear, 16 when quadratic). Every redaction
// runs under a context that ends after kGiveUp, so a shape that has gone quadratic is reported as
// such rather than holding the bench for minutes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/redactor.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGiveUp = std::chrono::seconds(3);
std::size_t kSmall = 1024 * 1024;
std::size_t kLarge = 4096 * 1024;
const std::string kKey = "sk-Zq7xW2mK9pL4vN8rT3bY6cJ1hG5fD0sA";

// `unit` repeated between `head` and `tail` to about `size` bytes.
std::string repeated(const std::string& head, const std::string& unit, const std::string& tail, std::size_t size) {
  std::string text = head;
  while (text.size() + unit.size() + tail.size() <= size) text += unit;
  return text + tail;
}

// The key with one byte changed every seven: runs of seven of its bytes everywhere, none of eight.
std::string nearMisses(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += kKey[i % kKey.size()];
    if (i % 7 == 6) text += '#';
  }
  return text;
}

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> make;
};

// Milliseconds for one redaction (the best of a few), or a negative value when it gave up.
double timed(const zarmo::Redactor& redactor, const std::string& text) {
  double best = -1;
  auto started = Clock::now();
  for (int run = 0; run < 5 && Clock::now() - started < std::chrono::seconds(2); ++run) {
    zarmo::Context context = zarmo::Context().withTimeout(kGiveUp);
    auto start = Clock::now();
    std::string out = redactor.redact(text, context);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (out == "****" && context.cancelled()) return -1;
    best = best < 0 ? ms : std::min(best, ms);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // Other sizes in KiB may be given: SMALL LARGE.
  if (argc == 3) {
    kSmall = std::stoul(argv[1]) * 1024;
    kLarge = std::stoul(argv[2]) * 1024;
  }
  const std::vector<Shape> shapes = {
      {"query parameters without values (a&a&...)",
       [](std::size_t n) { return repeated("https://relay.example/v1/responses?", "a&", "=1", n); }},
      {"query parameters a=b&a=b&...",
       [](std::size_t n) { return repeated("https://relay.example/v1?", "model=gpt&", "", n); }},
      {"secret query parameters (api_key=v&...)",
       [](std::size_t n) { return repeated("see https://relay.example/v1?", "api_key=abcdefgh&", " end", n); }},
      {"one secret-looking name run (tokentoken...=v)",
       [](std::size_t n) { return repeated("https://relay.example/?", "tokenKEY_", "=v", n); }},
      {"semicolons and hashes (;#;#...)",
       [](std::size_t n) { return repeated("https://relay.example/?", ";#&?", "", n); }},
      {"many '@' in one address",
       [](std::size_t n) { return repeated("https://", "user:pass@", "host/v1?key=v", n); }},
      {"many '@' in prose", [](std::size_t n) { return repeated("", "a@b ", "", n); }},
      {"many short addresses", [](std::size_t n) { return repeated("", "x://u:p@h?t=1 ", "", n); }},
      {"scheme letters before one '://'", [](std::size_t n) { return repeated("", "a", "://h", n); }},
      {"'://' with no scheme (-://-://...)", [](std::size_t n) { return repeated("", "-://", "", n); }},
      {"near-matches of the learned key", [](std::size_t n) { return nearMisses(n); }},
      {"the learned key upper-cased, over and over",
       [](std::size_t n) {
         std::string upper = kKey;
         std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
         return repeated("", upper + " ", "", n);
       }},
      {"a short secret's near-matches (abcabc...)", [](std::size_t n) { return repeated("", "abc", "", n); }},
      {"JSON error with a long query in its message",
       [](std::size_t n) { return repeated(R"({"error":{"message":"bad url https://r.example/v1?)", "x&y;", R"("}})", n); }},
  };

  zarmo::Redactor redactor;
  redactor.addSecret(kKey);
  redactor.addSecret("abcd");  // a short secret a caller named
  redactor.addURL("https://svc:p4ssw0rd-abcdefgh@relay.example/v1?token=tok-12345678");

  std::printf("%-50s %9zu KiB %9zu KiB %7s  (ms per redaction)\n", "shape", kSmall / 1024, kLarge / 1024, "ratio");
  for (const Shape& shape : shapes) {
    double small = timed(redactor, shape.make(kSmall));
    double large = timed(redactor, shape.make(kLarge));
    auto cell = [](double ms) {
      char text[32];
      if (ms < 0) std::snprintf(text, sizeof text, "gave up >%llds", static_cast<long long>(kGiveUp.count()));
      else std::snprintf(text, sizeof text, "%.2f", ms);
      return std::string(text);
    };
    std::string ratio = small > 0 && large > 0 ? std::to_string(large / small).substr(0, 5) : "-";
    std::printf("%-50s %12s %12s %7s\n", shape.name, cell(small).c_str(), cell(large).c_str(), ratio.c_str());
  }
  return 0;
}
