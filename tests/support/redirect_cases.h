// Redirect cases shared by the native unit tests and the Windows build's run under Wine
// (tests/wine/http_probe.cpp), so both builds follow a redirect to the same address with the same
// headers: references resolved against a base URL (RFC 3986 §5.4's normal and abnormal examples
// first, then what redirects meet), and a request carrying every credential a hop may drop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "os/http_client.h"

namespace zarmo::test {

// A POST with Authorization, Cookie and Proxy-Authorization (and a User-Agent that always goes),
// every redirect followed.
inline os::HTTPClientRequest credentialedPost(std::string url) {
  return {.method = "POST",
          .url = std::move(url),
          .headers = {{"Authorization", "Bearer k"},
                      {"Cookie", "c=1"},
                      {"Proxy-Authorization", "Basic eDp5"},
                      {"User-Agent", "ua"}},
          .body = "{}",
          .redirectPolicy = [](const auto&, const auto&) -> Status { return {}; }};
}

struct URLResolutionCase {
  std::string_view base;
  std::string_view reference;
  std::optional<std::string_view> resolved;  // nullopt: not a URL the client may follow
};

inline constexpr std::string_view kRFCBase = "http://a/b/c/d;p?q";

inline constexpr URLResolutionCase kURLResolutionCases[] = {
    // RFC 3986 §5.4.1, normal examples.
    {kRFCBase, "g:h", "g:h"},
    {kRFCBase, "g", "http://a/b/c/g"},
    {kRFCBase, "./g", "http://a/b/c/g"},
    {kRFCBase, "g/", "http://a/b/c/g/"},
    {kRFCBase, "/g", "http://a/g"},
    {kRFCBase, "//g", "http://g"},
    {kRFCBase, "?y", "http://a/b/c/d;p?y"},
    {kRFCBase, "g?y", "http://a/b/c/g?y"},
    {kRFCBase, "#s", "http://a/b/c/d;p?q#s"},
    {kRFCBase, "g#s", "http://a/b/c/g#s"},
    {kRFCBase, "g?y#s", "http://a/b/c/g?y#s"},
    {kRFCBase, ";x", "http://a/b/c/;x"},
    {kRFCBase, "g;x", "http://a/b/c/g;x"},
    {kRFCBase, "g;x?y#s", "http://a/b/c/g;x?y#s"},
    {kRFCBase, "", "http://a/b/c/d;p?q"},
    {kRFCBase, ".", "http://a/b/c/"},
    {kRFCBase, "./", "http://a/b/c/"},
    {kRFCBase, "..", "http://a/b/"},
    {kRFCBase, "../", "http://a/b/"},
    {kRFCBase, "../g", "http://a/b/g"},
    {kRFCBase, "../..", "http://a/"},
    {kRFCBase, "../../", "http://a/"},
    {kRFCBase, "../../g", "http://a/g"},
    // RFC 3986 §5.4.2, abnormal examples.
    {kRFCBase, "../../../g", "http://a/g"},
    {kRFCBase, "../../../../g", "http://a/g"},
    {kRFCBase, "/./g", "http://a/g"},
    {kRFCBase, "/../g", "http://a/g"},
    {kRFCBase, "g.", "http://a/b/c/g."},
    {kRFCBase, ".g", "http://a/b/c/.g"},
    {kRFCBase, "g..", "http://a/b/c/g.."},
    {kRFCBase, "..g", "http://a/b/c/..g"},
    {kRFCBase, "./../g", "http://a/b/g"},
    {kRFCBase, "./g/.", "http://a/b/c/g/"},
    {kRFCBase, "g/./h", "http://a/b/c/g/h"},
    {kRFCBase, "g/../h", "http://a/b/c/h"},
    {kRFCBase, "g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {kRFCBase, "g;x=1/../y", "http://a/b/c/y"},
    {kRFCBase, "g?y/./x", "http://a/b/c/g?y/./x"},
    {kRFCBase, "g?y/../x", "http://a/b/c/g?y/../x"},
    {kRFCBase, "g#s/./x", "http://a/b/c/g#s/./x"},
    {kRFCBase, "g#s/../x", "http://a/b/c/g#s/../x"},
    {kRFCBase, "http:g", "http:g"},  // strict: a scheme makes the reference absolute
    // What relays send in Location.
    {"https://relay.example/v1/responses", "?route=2", "https://relay.example/v1/responses?route=2"},
    {"https://relay.example/v1/responses", "../v2/responses", "https://relay.example/v2/responses"},
    {"https://relay.example/v1/responses?x=1", "responses2", "https://relay.example/v1/responses2"},
    {"https://relay.example:8443/a/b", "//other.example:9443/c", "https://other.example:9443/c"},
    {"http://relay.example/v1/responses", "https://relay.example/v1/responses", "https://relay.example/v1/responses"},
    {"http://relay.example", "v1", "http://relay.example/v1"},
    {"http://relay.example", "?q", "http://relay.example?q"},
    {"http://user:pw@relay.example:80/a/b", "c", "http://user:pw@relay.example:80/a/c"},
    {"http://[::1]:8080/a/b/", "../c/./d", "http://[::1]:8080/a/c/d"},
    {"HTTPS://Relay.Example/a", "/B/../C", "https://Relay.Example/C"},
    {"http://relay.example/a/b", "/../../../", "http://relay.example/"},
    {"http://relay.example/a/b", "http://relay.example:bad/", std::nullopt},
    {"http://relay.example/a/b", "/100%zz", std::nullopt},
    {"http://relay.example/a/b", "/a\nb", std::nullopt},
    {"/relative/base", "g", std::nullopt},
};

}  // namespace zarmo::test
