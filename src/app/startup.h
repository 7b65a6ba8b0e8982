// The program's entry point above the OS seam: parses the flags, loads the settings, fixes the
// Codex home folder, draws the token, opens the listener, prints the two lines, opens the browser
// and serves until quit. When the browser got the page through a file and no request with the
// token comes within about 10 s, it prints the address again with a hint and shows a desktop
// notice that points to the terminal. Returns the process exit status.
#pragma once

#include <string>
#include <vector>

namespace zarmo {

// args: the command-line arguments after the program name, as UTF-8.
int programMain(const std::vector<std::string>& args);

}  // namespace zarmo
