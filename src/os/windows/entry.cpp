#include <string>
#include <vector>

#include "app/startup.h"
#include "os/windows/wide.h"

// Linked with -municode: the arguments arrive as UTF-16 and become UTF-8 here.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(zarmo::os::fromWide(argv[i]));
  return zarmo::programMain(args);
}
