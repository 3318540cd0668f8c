#pragma once
// TCP sockets bound on a port the system picks, for tests that need a server
// the stand-ins cannot play, or a port nothing listens on.
#include <netinet/in.h>
#include <sys/socket.h>

// A TCP socket bound to `address` (host order: INADDR_LOOPBACK, or INADDR_ANY
// for every address of this computer) on a port the system picks; `flags`
// are socket(2)'s type flags, such as SOCK_NONBLOCK. Returns the socket and
// sets `port`; listening is the caller's choice.
inline int bind_tcp_socket(int& port, in_addr_t address, int flags = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    port = ntohs(a.sin_port);
    return fd;
}

// On 127.0.0.1.
inline int bind_loopback_socket(int& port)
{
    return bind_tcp_socket(port, INADDR_LOOPBACK);
}
