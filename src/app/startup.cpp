#include "app/startup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "app/app.h"
#include "app/flags.h"
#include "app/handler.h"
#include "app/page_watch.h"
#include "app/server.h"
#include "app/settings.h"
#include "app/startup_rules.h"
#include "base/version.h"
#include "os/os.h"

namespace zarmo {
namespace {

[[noreturn]] void fatal(const Error& error) {
  os::showMessage(error.message);
  std::exit(1);
}

void writeOut(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// How long a browser handed the page file gets to ask for the page with its token before the user
// is told where the address is (a browser's cold start takes a few seconds).
constexpr std::chrono::seconds kPageWait{10};
constexpr std::string_view kPageMissedHint = "浏览器没有打开安装页面？请将下面的地址复制到浏览器中打开：";
// The notice's text is a program argument, readable by every user: it points to the terminal
// rather than carrying the address and its token.
constexpr std::string_view kPageMissedNotice =
    "浏览器没有打开安装页面。地址已打印在启动本程序的终端中，请复制到浏览器中打开。";

// Tells the watch of every request that carries the token (the triage marks those trusted).
HTTPServer::Triage noticedBy(PageWatch& watch, HTTPServer::Triage triage) {
  return [&watch, triage = std::move(triage)](const HTTPRequest& request, HTTPResponse& response) {
    HTTPServer::Work work = triage(request, response);
    if (response.trusted) watch.arrived();
    return work;
  };
}

}  // namespace

int programMain(const std::vector<std::string>& args) {
  auto parsed = parseFlags(args);
  if (!parsed) {
    writeOut(stderr, parsed.error().message + "\n" + flagUsage());
    return 2;
  }
  if (parsed->helpRequested) {
    writeOut(stderr, flagUsage());
    return 0;
  }
  const Flags& flags = parsed->flags;

  auto settingsBytes = chooseSettingsBytes(flags.settingsFile, os::executablePath());
  if (!settingsBytes) fatal(settingsBytes.error());
  auto settings = decodeSettings(*settingsBytes);
  if (!settings) fatal(settings.error());
  if (settings->brand.empty()) settings->brand = kDefaultBrand;

  auto configDir = codexHome(os::environmentVariable("CODEX_HOME"), os::homeFolder());
  if (!configDir) fatal(configDir.error());

  auto random = os::randomBytes(32);
  if (!random) fatal(random.error());

  os::raiseOpenFileLimit();
  auto server = HTTPServer::listen(securityHeaders());
  if (!server) fatal(server.error());

  // Declared after the server, so it goes first: its job guard joins the runner, and serve() has
  // already joined the server's workers by then.
  App app;
  app.token = tokenFromBytes(*random);
  app.host = (*server)->address();
  app.configDir = std::move(*configDir);
  app.settings = std::move(*settings);
  app.preview = flags.preview;
  app.server = server->get();

  const std::string url = "http://" + app.host + "/#" + app.token;
  writeOut(stdout, app.settings.brand + " · Codex 安装助手 " + std::string(kVersion) + "\n" +
                       url + "\n");

  // Set when the browser got a page file it may be unable to read; ends before the App.
  std::optional<PageWatch> pageWatch;
  if (!flags.noBrowser) {
    auto opened = os::openSecretURL(url);
    if (!opened) {
      os::showMessage("请将这个本机地址粘贴到浏览器：\n\n" + url);
    } else if (*opened == os::Handover::throughPage) {
      const std::string title = app.settings.brand + " · Codex 安装助手";
      pageWatch.emplace(kPageWait, [url, title](const Context& context) {
        writeOut(stdout, std::string(kPageMissedHint) + "\n" + url + "\n");
        os::showNotice(title, std::string(kPageMissedNotice), context);
      });
    }
  }

  HTTPServer::Triage handle = triage(app);
  if (pageWatch) handle = noticedBy(*pageWatch, std::move(handle));
  if (auto served = app.server->serve(std::move(handle), tokenCheck(app)); !served) {
    fatal(served.error());
  }
  return 0;
}

}  // namespace zarmo
