// The Windows command line of a program run. Windows hands a child one string, which the child
// splits back into arguments (CommandLineToArgvW and the C runtime agree on the rules used here).
// This module forms that string so that every argument arrives unchanged. It is plain text
// handling, built on every platform so that it is tested natively; UTF-8 passes through as is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarmo::os {

// One argument, quoted only when it needs to be: an empty argument, or one holding a blank, a
// tab, a line feed, a vertical tab or a double quote, goes in double quotes; backslashes are
// doubled only where they precede a double quote (an embedded one or the closing one).
std::string quoteWindowsArgument(std::string_view argument);

// The full command line: the program's path in double quotes (a Windows path holds no double
// quote), then each argument quoted as above, separated by single blanks.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace zarmo::os
