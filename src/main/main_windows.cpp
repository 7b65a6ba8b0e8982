// The program on Windows: turns the UTF-16 arguments into UTF-8 and hands them to programMain.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/startup.h"
#include "os/windows/wide.h"

// Linked with -municode: the arguments arrive as UTF-16 and become UTF-8 here.
int wmain(int argc, wchar_t** argv) {
  // The start-up lines end in a line feed alone, as on every platform: text mode would turn each
  // "\n" into "\r\n" and readers of the URL line would take the "\r" as part of the token.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(zarmo::os::fromWide(argv[i]));
  return zarmo::programMain(args);
}
