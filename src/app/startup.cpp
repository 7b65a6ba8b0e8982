#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/app.h"
#include "app/flags.h"
#include "app/handler.h"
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

  if (!flags.noBrowser) {
    if (!os::openSecretURL(url)) os::showMessage("请将这个本机地址粘贴到浏览器：\n\n" + url);
  }

  if (auto served = app.server->serve(triage(app)); !served) fatal(served.error());
  return 0;
}

}  // namespace zarmo
