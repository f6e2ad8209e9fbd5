// An address on this machine where nothing listens, for tests of a refused
// connection: the port was bound (so no other socket held it) and closed
// again without ever listening.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace launcher::testing {

// A loopback port the system just handed out and nobody listens on; also
// what a tool started by a test (a WebDriver) is told to listen on.
inline std::uint16_t unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// "<scheme>://127.0.0.1:PORT".
inline std::string refused_origin(std::string_view scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(unused_loopback_port());
}

}  // namespace launcher::testing
