// The built program over real sockets: start-up lines and exit statuses, the request pipeline's
// answers, and the server's limits and concurrency.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "app/embedded.h"
#include "support/program_harness.h"
#include "support/temp_dir.h"

namespace zarmo::test {
namespace {

using namespace std::chrono_literals;

// Values are compared whole, so changing one directive of the policy fails the tests that loop
// over this table. EveryAnswer looks the names up in parsed replies;
// RefusalsCarryTheSecurityHeaders searches raw bytes, where the spelling of the names counts too.
const char* const kSecurityHeaders[][2] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'self'; style-src 'self'; script-src 'self'; img-src 'self' data:; "
     "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
};

// A missing header turns into the fallback, which a table can then expect like any value: the 204
// row for the icon in EveryAnswer lists "-" as its content type and so demands that none is sent.
std::string headerOr(const HTTPReply& reply, std::string_view name, std::string fallback = "-") {
  const std::string* value = reply.header(name);
  return value ? *value : fallback;
}

// A running program with -no-browser, a Codex home folder in a temporary folder and, optionally,
// a -settings file.
struct Running {
  // Members are destroyed in reverse order, so the Program goes first and the folder with its
  // settings file and Codex home outlives it.
  TempDir dir;
  std::unique_ptr<Program> program;

  // The caller's arguments end up between the two added here: {"-preview=true"} with settings
  // gives -no-browser -preview=true -settings FILE.
  explicit Running(std::optional<std::string> settings = std::nullopt,
                   ProgramOptions options = {}) {
    options.args.insert(options.args.begin(), "-no-browser");
    // Tests whether settings were given, not whether they hold text: an empty string still writes
    // a file and passes the flag.
    if (settings) {
      options.args.push_back("-settings");
      options.args.push_back(dir.write("brand.json", *settings).string());
    }
    // The blank in the folder name makes each test that uses this struct run with a path
    // containing a space. Only the path is made here, not the folder.
    options.env.emplace_back("CODEX_HOME", (dir.path() / "codex home").string());
    program = std::make_unique<Program>(std::move(options));
    // A constructor cannot use the ASSERT_ macros, which return from the function, so the failure
    // is only recorded and the test goes on. The stderr text in this first message is then the one
    // that explains the failures after it.
    if (!program->ready()) {
      ADD_FAILURE() << "no start-up lines; stderr: " << program->stderrText();
    }
  }
};

// The settings mix four cases: a brand with characters that JSON output escapes, a key in upper
// case that still sets the model, a null that ends as an empty string, and an unknown key that is
// ignored.
TEST(Startup, TwoLinesStateReplyAndQuit) {
  TempDir bin;
  // An opener that leaves a mark; with -no-browser it must never run.
  auto opener = bin.write("xdg-open", "#!/bin/sh\ntouch \"$(dirname \"$0\")/opened\"\n");
  // Without the execute bit the script could not be started at all, and the check at the end for
  // its mark would pass without proving anything.
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  Running running(R"({"brand":"Acme <&>","MODEL":"m1","signupURL":null,"extra":[1]})",
                  {.pathPrefix = bin.path()});
  Program& program = *running.program;

  EXPECT_EQ(program.firstLine(), "Acme <&> · Codex 安装助手 1.1.1");
  // Compares all of stdout, so a third line or any stray output fails.
  EXPECT_EQ(program.stdoutText(), program.firstLine() + "\n" + program.url() + "\n");
  // The token stands behind the "#", the part of a URL that browsers keep to themselves; requests
  // carry it in the X-Installer-Token header instead.
  EXPECT_EQ(program.url(), "http://" + program.host() + "/#" + program.token());
  EXPECT_TRUE(program.host().starts_with("127.0.0.1:"));
  // 64 hex digits make 32 bytes. Only lower-case letters are allowed, and EveryAnswer counts on
  // that when it makes a wrong token by upper-casing this one.
  ASSERT_EQ(program.token().size(), 64u);
  EXPECT_EQ(program.token().find_first_not_of("0123456789abcdef"), std::string::npos);

  HTTPReply state = program.api("GET", "/api/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(headerOr(state, "Content-Type"), "application/json; charset=utf-8");
  const std::string codexHome = (running.dir.path() / "codex home").string();
  // Compared byte for byte, so key order, the default reasoning "medium" and the final newline are
  // all fixed, as are the platform names amd64 and linux. The folder is pasted in unescaped, which
  // needs a temporary path without characters that JSON would escape.
  EXPECT_EQ(state.body,
            R"({"arch":"amd64","configDir":")" + codexHome +
                R"(","job":{"running":false,"state":"idle","steps":[],"backup":""},)"
                R"("os":"linux","preview":false,"settings":{"brand":"Acme \u003c\u0026\u003e",)"
                R"("providerName":"","signupURL":"","signupLabel":"","baseURL":"","model":"m1",)"
                R"("reasoning":"medium"},"version":"1.1.1"})"
                "\n");

  // The reply must arrive in full although the same request ends the program. The checks on stderr
  // and the opener come after waitExit, so that they cover the whole run.
  HTTPReply quit = program.api("POST", "/api/quit", "{}");
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(quit.body, "{\"closed\":true}\n");
  EXPECT_EQ(program.waitExit(), 0);
  EXPECT_EQ(program.stderrText(), "");  // no message box
  EXPECT_FALSE(std::filesystem::exists(bin.path() / "opened"));
}

// An empty brand in the file falls back to the built-in one, in the first line as well as in the
// state, while a value that is given, here the reasoning, replaces the default.
TEST(Startup, BrandAndPreviewFromTheCommandLine) {
  Running running(R"({"brand":"","reasoning":"high"})", {.args = {"-preview=true"}});
  EXPECT_EQ(running.program->firstLine(), "Pellumo · Codex 安装助手 1.1.1");
  std::string state = running.program->api("GET", "/api/state").body;
  EXPECT_NE(state.find(R"("preview":true,"settings":{"brand":"Pellumo",)"), std::string::npos)
      << state;
  EXPECT_NE(state.find(R"("reasoning":"high")"), std::string::npos) << state;
}

// Bad settings or a bad environment give 1, bad flags 2, and asking for help 0. In each case the
// reason goes to stderr and stdout stays empty, so no start-up line may have been printed before
// the refusal.
TEST(Startup, ExitStatuses) {
  TempDir dir;
  // This is well-formed JSON; it is refused for the type of the brand, a boolean in place of a
  // string.
  auto badJSON = dir.write("bad.json", R"({"brand":true})");
  struct Case {
    std::string name;
    ProgramOptions options;
    int status;
    std::string stderrHas;
  };
  // An absolute path, so that cases about something else do not fail on CODEX_HOME. The case
  // without HOME uses it too and shows that HOME is required even when CODEX_HOME is usable.
  const std::string home = (dir.path() / "home").string();
  const Case cases[] = {
      {"missing -settings file",
       {.args = {"-settings", (dir.path() / "missing.json").string()},
        .env = {{"CODEX_HOME", home}}},
       1,
       "missing.json: No such file or directory"},
      {"settings not acceptable",
       {.args = {"-settings", badJSON.string()}, .env = {{"CODEX_HOME", home}}},
       1,
       "json"},
      {"relative CODEX_HOME", {.env = {{"CODEX_HOME", "codex"}}}, 1, "CODEX_HOME 必须为绝对路径"},
      {"no home folder",
       {.env = {{"CODEX_HOME", home}, {"HOME", std::nullopt}}},
       1,
       "$HOME is not defined"},
      {"unknown flag", {.args = {"-bogus"}}, 2, "flag provided but not defined: -bogus\nUsage of"},
      {"malformed flag", {.args = {"-preview=maybe"}}, 2, "parse error\nUsage of"},
      {"help", {.args = {"-h"}}, 0, "Do not open the browser"},
  };
  for (const Case& c : cases) {
    // The table is const, so each run changes a copy. Program is started directly because the
    // constructor of Running would report the missing start-up lines as a failure.
    ProgramOptions options = c.options;
    options.args.insert(options.args.begin(), "-no-browser");
    Program program(options);
    EXPECT_EQ(program.waitExit(), c.status) << c.name;
    EXPECT_NE(program.stderrText().find(c.stderrHas), std::string::npos)
        << c.name << ": " << program.stderrText();
    EXPECT_EQ(program.stdoutText(), "") << c.name;
  }
}

// One server answers all rows. Together they pin which check wins when several could refuse: a
// wrong host beats a valid token, a page's wrong method needs no token, and a malformed body sent
// to an unknown route gives 400 where a good one gives 404, so the body is read before the route
// is looked up.
TEST(Pipeline, EveryAnswer) {
  Running running;
  const Program& program = *running.program;
  const std::string host = program.host();
  const std::string token = program.token();
  const std::string json = "application/json; charset=utf-8";
  const std::string plain = "text/plain; charset=utf-8";
  // The same hex digits in the other case must get 401: the token is compared as text, not as a
  // number.
  std::string upperToken = token;
  for (char& c : upperToken) c = static_cast<char>(std::toupper(c));
  // A well-formed object that must still be refused for its length. The row with "{}" followed by
  // 100000 blanks is longer and passes the body check, so what counts is the JSON value, not the
  // bytes after it.
  const std::string longString = "{\"key\":\"" + std::string(40000, 'k') + "\"}";

  // Two expectations are special: "-" as contentType means the header must be absent, and "*" as
  // replyBody leaves the body unchecked, for the state replies.
  struct Case {
    std::string method, path;
    Headers headers;
    std::string body;
    int status;
    std::string contentType;
    std::string replyBody;
  };
  const Headers api = {{"Host", host}, {"X-Installer-Token", token}};
  // The token header is in lower case here and in mixed case in api, so the rows using post also
  // show that header names match in either case.
  const Headers post = {{"Host", host}, {"x-installer-token", token},
                        {"Content-Type", "application/json"}};
  // Takes the list by value, so a row gets its own extended copy and api and post stay as they are
  // for the others.
  auto with = [](Headers headers, std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return headers;
  };
  // Near misses matter most here: "localhost" with the right port is still the wrong host,
  // substr(1) leaves 63 of the 64 token characters, and an https origin differs from the page's
  // own only in its scheme. On the other side, %61 is "a", so /api/st%61te must reach /api/state.
  const Case cases[] = {
      {"GET", "/api/state", {{"Host", "localhost:" + std::to_string(program.port())},
                             {"X-Installer-Token", token}}, "", 403, plain, "Invalid host\n"},
      {"GET", "/", {}, "", 403, plain, "Invalid host\n"},
      {"POST", "/", {{"Host", host}}, "", 405, plain, "Method not allowed\n"},
      {"HEAD", "/app.js", {{"Host", host}}, "", 405, plain, ""},
      {"GET", "/index.html", {{"Host", host}}, "", 404, plain, "404 page not found\n"},
      {"GET", "/web/app.js", {{"Host", host}}, "", 404, plain, "404 page not found\n"},
      {"GET", "/api", {{"Host", host}}, "", 404, plain, "404 page not found\n"},
      {"POST", "/favicon.ico", {{"Host", host}}, "", 404, plain, "404 page not found\n"},
      {"GET", "/favicon.ico", {{"Host", host}}, "", 204, "-", ""},
      {"GET", "/api/state", {{"Host", host}}, "", 401, plain, "Unauthorized\n"},
      {"GET", "/api/state", {{"Host", host}, {"X-Installer-Token", token.substr(1)}}, "", 401,
       plain, "Unauthorized\n"},
      {"GET", "/api/state", {{"Host", host}, {"X-Installer-Token", upperToken}}, "", 401, plain,
       "Unauthorized\n"},
      {"GET", "/api/state", with(api, "Origin", "null"), "", 403, plain, "Invalid origin\n"},
      {"GET", "/api/state", with(api, "Origin", "https://" + host), "", 403, plain,
       "Invalid origin\n"},
      {"GET", "/api/state?x=1", with(api, "Origin", "http://" + host), "", 200, json, "*"},
      {"GET", "/api/st%61te", api, "", 200, json, "*"},
      {"GET", "/api/quit", api, "", 405, plain, "Method not allowed\n"},
      {"PUT", "/api/install", post, "{}", 405, plain, "Method not allowed\n"},
      {"POST", "/api/state", post, "{}", 404, plain, "404 page not found\n"},
      {"POST", "/api/install", with(api, "Content-Type", "text/plain"), "{}", 415, plain,
       "JSON required\n"},
      {"POST", "/api/install", api, "{}", 415, plain, "JSON required\n"},
      {"POST", "/api/nothing", post, "{\"model\":", 400, json,
       "{\"error\":\"请求格式不正确\"}\n"},
      {"POST", "/api/nothing", post, "", 400, json, "{\"error\":\"请求格式不正确\"}\n"},
      {"POST", "/api/nothing", post, "{\"chatgpt\":\"yes\"}", 400, json,
       "{\"error\":\"请求格式不正确\"}\n"},
      {"POST", "/api/nothing", post, longString, 400, json, "{\"error\":\"请求格式不正确\"}\n"},
      {"POST", "/api/nothing", post, "{} and more", 404, plain, "404 page not found\n"},
      {"POST", "/api/nothing", post, "{}" + std::string(100000, ' ') + "x", 404, plain,
       "404 page not found\n"},
      {"POST", "/api/nothing",
       {{"Host", host}, {"X-Installer-Token", token},
        {"Content-Type", "application/json; charset=utf-8"}},
       "{}", 404, plain, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    // Many rows share method and path and differ only in their headers, so the label includes
    // them.
    std::string label = c.method + " " + c.path + " " + testing::PrintToString(c.headers);
    // Sends exactly the row's headers, which lets a row leave out Host or give a wrong one.
    HTTPReply reply = httpRequest(program.port(), c.method, c.path, c.headers, c.body);
    EXPECT_EQ(reply.status, c.status) << label;
    EXPECT_EQ(headerOr(reply, "Content-Type"), c.contentType) << label;
    if (c.replyBody != "*") {
      EXPECT_EQ(reply.body, c.replyBody) << label;
    }
    // Runs for refusals as well as successes. headerOr returns a std::string, so the comparison
    // with the table's char pointer is by content.
    for (const auto& [name, value] : kSecurityHeaders) {
      EXPECT_EQ(headerOr(reply, name), value) << label << " " << name;
    }
  }
}

TEST(Pipeline, PageFiles) {
  Running running;
  struct Page {
    const char* path;
    const char* file;
    const char* contentType;
  };
  for (const Page& page : {Page{"/", "web/index.html", "text/html; charset=utf-8"},
                           Page{"/style.css", "web/style.css", "text/css; charset=utf-8"},
                           Page{"/app.js", "web/app.js", "text/javascript; charset=utf-8"}}) {
    HTTPReply reply = running.program->request("GET", page.path);
    EXPECT_EQ(reply.status, 200) << page.path;
    EXPECT_EQ(headerOr(reply, "Content-Type"), page.contentType);
    // A name missing from the embedded files yields "?", which matches no real page, so the check
    // fails instead of reading an empty optional.
    EXPECT_EQ(reply.body, std::string(embeddedFile(page.file).value_or("?")));
    EXPECT_EQ(headerOr(reply, "Cache-Control"), "no-store");
  }
}

TEST(Server, OversizedHeaderIsRefused) {
  Running running;
  HTTPReply reply = running.program->request("GET", "/",
                                             {{"X-Filler", std::string(20000, 'f')}});
  EXPECT_EQ(reply.status, 431);
  // The refusal must concern that one request only: the server still answers the next.
  EXPECT_EQ(running.program->request("GET", "/favicon.ico").status, 204);
}

// The server's own refusals carry the security headers too; two Host headers are refused.
TEST(Server, RefusalsCarryTheSecurityHeaders) {
  Running running;
  const Program& program = *running.program;
  // Ends with its own line break, so the rows can repeat it or append further header lines
  // directly.
  const std::string host = "Host: " + program.host() + "\r\n";
  struct Case {
    std::string request;
    int status;
  };
  // In order: Host twice with the same value, Host twice with different case and value, a target
  // without its leading slash, a header line without a colon, and a header that is too long.
  const Case cases[] = {
      {"GET /favicon.ico HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"GET /favicon.ico HTTP/1.1\r\n" + host + "host: 127.0.0.1:1\r\n\r\n", 400},
      {"GET favicon.ico HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "Bad Header\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "X-Filler: " + std::string(20000, 'f') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    RawConnection client(program.port());
    client.send(c.request);
    // No row asks for the connection to be closed, so a value here shows that the server closes it
    // by itself after refusing.
    auto raw = client.readUntilClosed(10s);
    ASSERT_TRUE(raw.has_value()) << c.request.substr(0, 60);
    // The +2 keeps the line break that ends the last header, so that each header has one on both
    // sides, as the search below needs. Without a blank line in the reply, npos + 2 wraps round to
    // 1 and the status check fails on a single character.
    std::string head = raw->substr(0, raw->find("\r\n\r\n") + 2);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(c.status))) << head;
    for (const auto& [name, value] : kSecurityHeaders) {
      EXPECT_NE(head.find(std::string("\r\n") + name + ": " + value + "\r\n"), std::string::npos)
          << head;
    }
  }
  EXPECT_EQ(program.request("GET", "/favicon.ico").status, 204);
}

// Connections that never finish their header are dropped after the header time limit, and do not
// keep anyone else waiting meanwhile.
TEST(Server, SilentHalfHeadersAreClosedWhileOthersAreServed) {
  Running running;
  const Program& program = *running.program;
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 50; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(program.port()));
    // The text stops in the middle of a header name, so none of the fifty requests has a complete
    // header.
    stalled.back()->send("GET /api/state HTTP/1.1\r\nHost: " + program.host() + "\r\nX-Inst");
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(program.api("GET", "/api/state").status, 200);
  // The bound has to stay below the header time limit; otherwise a server that answers only after
  // dropping the stalled connections would pass too.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s)
      << "the stalled connections held up the request";
  // The connections stalled at nearly the same time, so the first wait takes most of the time and
  // the 20 s do not add up fifty times.
  for (auto& connection : stalled) {
    EXPECT_TRUE(connection->readUntilClosed(20s).has_value()) << "still open";
  }
}

// A request whose body trickles in does not hold up another; once complete it is answered, and
// the connection stays usable for the next request.
TEST(Server, SlowBodyDoesNotBlockOthers) {
  Running running;
  const Program& program = *running.program;
  RawConnection slow(program.port());
  // 2 + 98 bytes match the Content-Length of 100. The first ten already hold the complete "{}",
  // yet the request is not finished until the other 90 arrive.
  const std::string body = "{}" + std::string(98, ' ');
  ASSERT_TRUE(slow.send("POST /api/nothing HTTP/1.1\r\nHost: " + program.host() +
                        "\r\nX-Installer-Token: " + program.token() +
                        "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n" +
                        body.substr(0, 10)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(program.api("GET", "/api/state").status, 200);
  ASSERT_TRUE(slow.send(body.substr(10)));
  // Reads just the 12 characters up to the status. A 404 means the body was accepted and only the
  // route is unknown.
  std::string first = slow.read(std::string("HTTP/1.1 404").size(), 10s);
  EXPECT_EQ(first, "HTTP/1.1 404");
  // Read the rest of that reply, then ask again on the same connection.
  std::string rest = slow.read(std::string::npos, 1s);
  EXPECT_TRUE(rest.ends_with("404 page not found\n")) << rest;
  // "Connection: close" makes the server end the connection after this reply, which is what
  // readUntilClosed waits for.
  ASSERT_TRUE(slow.send("GET /favicon.ico HTTP/1.1\r\nHost: " + program.host() +
                        "\r\nConnection: close\r\n\r\n"));
  auto second = slow.readUntilClosed(10s);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->starts_with("HTTP/1.1 204")) << *second;
}

}  // namespace
}  // namespace zarmo::test
