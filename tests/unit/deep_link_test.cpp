#include "connection/deep_link.h"

#include <gtest/gtest.h>

#include "connection/request_rules.h"

namespace zarmo {
namespace {

struct Case {
  const char* what;
  Connection request;  // as typed; validateRequest runs first, as in the route
  // Compared whole, so the parameters must keep their alphabetical order, from apiFormat to
  // resource. Spaces are written as + ("o3 mini" gives o3+mini), which is why a real plus in a key
  // has to become %2B.
  const char* link;
};

TEST(DeepLink, IsExactlyTheExpectedLink) {
  // The rows cover all three Base64 endings: the first two configs end in %3D%3D, the third in one
  // %3D and the last in none. The last two differ only in the key, where "kkk" is one byte longer
  // than "kk" and so fills the final group of three.
  const Case cases[] = {
      {"Chinese provider name, typed with spaces and a trailing slash",
       {.providerName = " 中转站 AI\n", .baseURL = "https://api.example.com/v1/", .model = "gpt-5",
        .key = " sk-abc123 ", .reasoning = "high"},
       "ccswitch://v1/import?apiFormat=openai_responses&apiKey=sk-abc123&app=codex&config=bW9kZWwgPSAnZ3B0LTUnCm1vZGVsX3Byb3ZpZGVyID0gJ2N1c3RvbScKbW9kZWxfcmVhc29uaW5nX2VmZm9ydCA9ICdoaWdoJwoKW21vZGVsX3Byb3ZpZGVyc10KW21vZGVsX3Byb3ZpZGVycy5jdXN0b21dCmJhc2VfdXJsID0gJ2h0dHBzOi8vYXBpLmV4YW1wbGUuY29tL3YxJwpleHBlcmltZW50YWxfYmVhcmVyX3Rva2VuID0gJ3NrLWFiYzEyMycKbmFtZSA9ICfkuK3ovaznq5kgQUknCnN1cHBvcnRzX3dlYnNvY2tldHMgPSBmYWxzZQp3aXJlX2FwaSA9ICdyZXNwb25zZXMnCg%3D%3D&configFormat=toml&enabled=true&endpoint=https%3A%2F%2Fapi.example.com%2Fv1&model=gpt-5&name=%E4%B8%AD%E8%BD%AC%E7%AB%99+AI&resource=provider"},
      {"single quotes in name and key, empty reasoning, space in the model",
       {.providerName = "O'Brien", .baseURL = "http://localhost:8080", .model = "o3 mini",
        .key = "sk-it's+/=", .reasoning = ""},
       "ccswitch://v1/import?apiFormat=openai_responses&apiKey=sk-it%27s%2B%2F%3D&app=codex&config=bW9kZWwgPSAnbzMgbWluaScKbW9kZWxfcHJvdmlkZXIgPSAnY3VzdG9tJwoKW21vZGVsX3Byb3ZpZGVyc10KW21vZGVsX3Byb3ZpZGVycy5jdXN0b21dCmJhc2VfdXJsID0gJ2h0dHA6Ly9sb2NhbGhvc3Q6ODA4MC92MScKZXhwZXJpbWVudGFsX2JlYXJlcl90b2tlbiA9ICJzay1pdCdzKy89IgpuYW1lID0gIk8nQnJpZW4iCnN1cHBvcnRzX3dlYnNvY2tldHMgPSBmYWxzZQp3aXJlX2FwaSA9ICdyZXNwb25zZXMnCg%3D%3D&configFormat=toml&enabled=true&endpoint=http%3A%2F%2Flocalhost%3A8080%2Fv1&model=o3+mini&name=O%27Brien&resource=provider"},
      {"document whose Base64 needs one padding character",
       {.providerName = "Acme", .baseURL = "https://a.example/v1", .model = "m", .key = "kk",
        .reasoning = "low"},
       "ccswitch://v1/import?apiFormat=openai_responses&apiKey=kk&app=codex&config=bW9kZWwgPSAnbScKbW9kZWxfcHJvdmlkZXIgPSAnY3VzdG9tJwptb2RlbF9yZWFzb25pbmdfZWZmb3J0ID0gJ2xvdycKClttb2RlbF9wcm92aWRlcnNdClttb2RlbF9wcm92aWRlcnMuY3VzdG9tXQpiYXNlX3VybCA9ICdodHRwczovL2EuZXhhbXBsZS92MScKZXhwZXJpbWVudGFsX2JlYXJlcl90b2tlbiA9ICdraycKbmFtZSA9ICdBY21lJwpzdXBwb3J0c193ZWJzb2NrZXRzID0gZmFsc2UKd2lyZV9hcGkgPSAncmVzcG9uc2VzJwo%3D&configFormat=toml&enabled=true&endpoint=https%3A%2F%2Fa.example%2Fv1&model=m&name=Acme&resource=provider"},
      {"document whose Base64 needs no padding",
       {.providerName = "Acme", .baseURL = "https://a.example/v1", .model = "m", .key = "kkk",
        .reasoning = "low"},
       "ccswitch://v1/import?apiFormat=openai_responses&apiKey=kkk&app=codex&config=bW9kZWwgPSAnbScKbW9kZWxfcHJvdmlkZXIgPSAnY3VzdG9tJwptb2RlbF9yZWFzb25pbmdfZWZmb3J0ID0gJ2xvdycKClttb2RlbF9wcm92aWRlcnNdClttb2RlbF9wcm92aWRlcnMuY3VzdG9tXQpiYXNlX3VybCA9ICdodHRwczovL2EuZXhhbXBsZS92MScKZXhwZXJpbWVudGFsX2JlYXJlcl90b2tlbiA9ICdra2snCm5hbWUgPSAnQWNtZScKc3VwcG9ydHNfd2Vic29ja2V0cyA9IGZhbHNlCndpcmVfYXBpID0gJ3Jlc3BvbnNlcycK&configFormat=toml&enabled=true&endpoint=https%3A%2F%2Fa.example%2Fv1&model=m&name=Acme&resource=provider"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection request = c.request;
    // A failed ASSERT ends the whole test, so later rows don't run; a mismatch in the EXPECT lines
    // below lets them continue.
    ASSERT_TRUE(validateRequest(request).has_value());
    Result<std::string> link = deepLink(request);
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(*link, c.link);
    // A second call on the same request must give the same link, so nothing in it may vary from
    // call to call. value_or turns a failed call into a mismatch instead of reading a missing
    // value.
    EXPECT_EQ(deepLink(request).value_or(""), *link);
  }
}

}  // namespace
}  // namespace zarmo
