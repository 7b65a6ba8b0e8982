// The program on Linux and macOS: hands the arguments after its name to programMain.
#include <string>
#include <vector>

#include "app/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zarmo::programMain(args);
}
