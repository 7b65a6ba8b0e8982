// The one loopback rule of the program: which hosts are this machine itself, so that requests to
// them go direct and never through a proxy.
#pragma once

#include <string_view>

namespace zarmo {

// A literal IPv4 address in 127.0.0.0/8 (four decimal parts), the IPv6 address ::1 (with or
// without brackets) or the name localhost in any letter case. A name that merely begins with
// "127." (127.0.0.1.nip.io) is a name like any other, resolved wherever the route leads.
bool isLoopbackHost(std::string_view host);

}  // namespace zarmo
