// UDP over loopback for tests: a port that is free now, and one datagram sent to it.
#pragma once

#include <string_view>

namespace zabrn::test {

int FreeUdpPort();
void SendUdp(int port, std::string_view datagram);

}  // namespace zabrn::test
