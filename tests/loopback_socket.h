#pragma once
// A TCP socket bound to 127.0.0.1 on a port the system picks, for tests that
// need a server the stand-ins cannot play, or a port nothing listens on.
#include <netinet/in.h>
#include <sys/socket.h>

// Returns the socket and sets `port`; listening is the caller's choice.
inline int bind_loopback_socket(int& port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    port = ntohs(a.sin_port);
    return fd;
}
