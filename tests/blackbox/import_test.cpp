// /api/import through the built program, with a fake desktop opener (xdg-open) first on PATH.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/fakes.h"
#include "support/program_harness.h"
#include "support/temp_dir.h"

namespace zarmo::test {
namespace {

// The tests post connections to the import route and compare the exact reply with what the fake
// xdg-open was called with. A request passes three gates: the connection must be valid, the user
// must have agreed that the key goes through the opener, and the program must not be in preview
// mode. Only then is a link handed to the opener. This body lacks the agreement and the next one
// carries it; both have stray spaces, a newline and a trailing slash that the link must not show.
constexpr const char* kAskedBody =
    R"({"providerName":" 中转站 AI\n","baseURL":"https://api.example.com/v1/","model":"gpt-5",)"
    R"("key":" sk-abc123 ","reasoning":"high","configure":true})";
// The same, once the user agreed that the key passes through the opener.
constexpr const char* kGoodBody =
    R"({"providerName":" 中转站 AI\n","baseURL":"https://api.example.com/v1/","model":"gpt-5",)"
    R"("key":" sk-abc123 ","reasoning":"high","configure":true,"keyThroughOpener":true})";

// The environment of the fakes is what leads the program to the fake opener. Callers declare dir
// and fakes before the program, so both outlive it.
std::unique_ptr<Program> start(const TempDir& dir, const FakePrograms& fakes,
                               std::vector<std::string> flags = {}) {
  ProgramOptions options;
  options.args = {"-no-browser"};
  options.args.insert(options.args.end(), flags.begin(), flags.end());
  options.env = {{"CODEX_HOME", (dir.path() / "codex").string()}};
  for (const auto& [name, value] : fakes.environment()) options.env.emplace_back(name, value);
  auto program = std::make_unique<Program>(std::move(options));
  EXPECT_TRUE(program->ready()) << program->stderrText();
  return program;
}

// The first case has an empty name and an empty key, yet expects the message about the name, which
// fixes the order of the checks. "Low" shows that the reasoning word is case-sensitive, and
// "/v1/models/" that a trailing slash does not hide an endpoint address.
TEST(ImportRoute, RefusesAnInvalidConnectionWithItsMessage) {
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"providerName":"","key":""})", "请填写供应商名称（最多 100 字节）"},
      {R"({"providerName":"P","key":"a\nb","model":"m"})", "请填写有效的 API 密钥"},
      {R"({"providerName":"P","key":"k","model":""})", "请填写供应商提供的准确模型 ID"},
      {R"({"providerName":"P","key":"k","model":"m","reasoning":"Low"})", "推理强度不正确"},
      {R"({"providerName":"P","key":"k","model":"m","baseURL":"https://u@x.example/v1"})",
       "请填写不含账号、参数和锚点的 API Base URL"},
      {R"({"providerName":"P","key":"k","model":"m","baseURL":"http://x.example/v1"})",
       "API 地址必须使用 HTTPS；本机测试地址可使用 HTTP"},
      {R"({"providerName":"P","key":"k","model":"m","baseURL":"https://x.example/v1/models/"})",
       "请填写 Base URL（通常以 /v1 结尾），不要填写单个接口地址"},
  };
  TempDir dir;
  FakePrograms fakes;
  fakes.install("xdg-open");
  auto program = start(dir, fakes);
  auto preview = start(dir, fakes, {"-preview"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Preview mode must refuse the same input with the same bytes, so a preview shows real
    // validation messages.
    for (const Program* p : {program.get(), preview.get()}) {
      HTTPReply reply = p->api("POST", "/api/import", c.body);
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, std::string("{\"error\":\"") + c.error + "\"}\n");
    }
  }
  // Both programs share these fakes, so one look covers them both.
  EXPECT_TRUE(fakes.calls("xdg-open").empty());
}

TEST(ImportRoute, OpensTheLinkAndReportsAFailingOpener) {
  TempDir dir;
  FakePrograms fakes;
  fakes.install("xdg-open");
  auto program = start(dir, fakes);

  // Any user can read an opener's arguments here: the link is sent only once the user agreed.
  HTTPReply asked = program->api("POST", "/api/import", kAskedBody);
  // The 409 with "ask" is a question and not a final refusal: the same body with keyThroughOpener
  // set goes through below.
  EXPECT_EQ(asked.status, 409);
  EXPECT_EQ(asked.body,
            "{\"error\":\"导入时，密钥会随导入链接交给系统的链接打开程序，本机其他用户在此期间可能看到它。"
            "仍要导入吗？\",\"ask\":true}\n");
  EXPECT_TRUE(fakes.calls("xdg-open").empty());

  HTTPReply sent = program->api("POST", "/api/import", kGoodBody);
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body,
            "{\"message\":\"已发送导入请求。请在 CC Switch 确认并选择立即切换；本工具无法读取导入结果。\"}\n");
  auto calls = fakes.calls("xdg-open");
  ASSERT_EQ(calls.size(), 1u);
  // The whole link is a single argument. The key has lost its spaces, the endpoint its trailing
  // slash, and the space inside the name is written as a plus. The parameters stand in
  // alphabetical order, and the comparison is exact, so a change in order or escaping fails here.
  EXPECT_EQ(calls[0], std::vector<std::string>{
      "ccswitch://v1/import?apiFormat=openai_responses&apiKey=sk-abc123&app=codex&config=bW9kZWwgPSAnZ3B0LTUnCm1vZGVsX3Byb3ZpZGVyID0gJ2N1c3RvbScKbW9kZWxfcmVhc29uaW5nX2VmZm9ydCA9ICdoaWdoJwoKW21vZGVsX3Byb3ZpZGVyc10KW21vZGVsX3Byb3ZpZGVycy5jdXN0b21dCmJhc2VfdXJsID0gJ2h0dHBzOi8vYXBpLmV4YW1wbGUuY29tL3YxJwpleHBlcmltZW50YWxfYmVhcmVyX3Rva2VuID0gJ3NrLWFiYzEyMycKbmFtZSA9ICfkuK3ovaznq5kgQUknCnN1cHBvcnRzX3dlYnNvY2tldHMgPSBmYWxzZQp3aXJlX2FwaSA9ICdyZXNwb25zZXMnCg%3D%3D&configFormat=toml&enabled=true&endpoint=https%3A%2F%2Fapi.example.com%2Fv1&model=gpt-5&name=%E4%B8%AD%E8%BD%AC%E7%AB%99+AI&resource=provider"});

  // From here on the opener exits with 4, and the route must report that instead of claiming the
  // link was sent.
  fakes.scenario("xdg-open", "exit 4\n");
  HTTPReply failed = program->api("POST", "/api/import", kGoodBody);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "{\"error\":\"无法打开 CC Switch，请确认已安装并至少手动打开过一次\"}\n");
  // The calls add up over the test: one that worked and one that failed.
  EXPECT_EQ(fakes.calls("xdg-open").size(), 2u);
}

// A scanner of every process's arguments, run as another user (nobody) for `seconds`, that prints
// each one holding the test key; its own pattern does not match itself.
struct Scanner {
  // The scan starts with the constructor and runs beside the test. Its end is counted in whole
  // seconds, so 3 gives a window of between two and three seconds. The pattern sk-abc12[3] matches
  // sk-abc123, while grep's own arguments hold the brackets and so do not match.
  FILE* pipe;
  explicit Scanner(int seconds)
      : pipe(::popen(("setpriv --reuid=65534 --regid=65534 --clear-groups -- sh -c '"
                      "end=$(($(date +%s)+" + std::to_string(seconds) + ")); "
                      "while [ $(date +%s) -lt $end ]; do "
                      "grep -a -h \"sk-abc12[3]\" /proc/[0-9]*/cmdline 2>/dev/null; done; true'").c_str(),
                     "r")) {}
  // Reads until the shell closes its end, so it blocks until the window is over. It also closes
  // the pipe, so call it once per scanner.
  std::string seen() {
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
  }
};

// Before the user agrees, no process shows the key to another user; once agreed, the opener's
// arguments do, as the question says.
TEST(ImportRoute, AnotherUserSeesTheKeyOnlyOnceTheUserAgreed) {
  // Changing to another user id needs root. Without it the test fails rather than passing with
  // nothing scanned.
  if (::geteuid() != 0) GTEST_FAIL() << "needs root to run the scanner as another user";
  TempDir dir;
  FakePrograms fakes;
  fakes.install("xdg-open");
  fakes.scenario("xdg-open", "sleep 1500\n");
  auto program = start(dir, fakes);

  // Opened before the requests so that the scan overlaps them.
  Scanner before(3);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(program->api("POST", "/api/import", kAskedBody).status, 409);
  // Waiting here ends the first scan before the agreed request is sent; otherwise it could pick up
  // the key from the opener.
  EXPECT_EQ(before.seen(), "");
  EXPECT_TRUE(fakes.calls("xdg-open").empty());

  Scanner after(3);
  EXPECT_EQ(program->api("POST", "/api/import", kGoodBody).status, 200);
  // The sleeping opener keeps its arguments in /proc while the scan loops, so the key is there to
  // be found.
  EXPECT_NE(after.seen().find("apiKey=sk-abc123"), std::string::npos);
}

// Even a body that carries the agreement gets a 200 with the preview message, and the opener is
// not called.
TEST(ImportRoute, PreviewOpensNothing) {
  TempDir dir;
  FakePrograms fakes;
  fakes.install("xdg-open");
  auto program = start(dir, fakes, {"-preview"});
  HTTPReply reply = program->api("POST", "/api/import", kGoodBody);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"message\":\"预览模式：未唤起 CC Switch\"}\n");
  EXPECT_TRUE(fakes.calls("xdg-open").empty());
}

}  // namespace
}  // namespace zarmo::test
