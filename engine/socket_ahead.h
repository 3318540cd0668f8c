#pragma once
// A TCP connection opened in the background, before the request that will
// use it is ready, for libcurl to take over: curl then does TLS and HTTP on
// it as on a socket of its own, and keeps it for later requests. Nothing is
// sent on it here. curl 7.88 offers no way to open a connection it would
// reuse without making a request (a CONNECT_ONLY connection is never reused,
// one whose request is aborted before sending is closed), so only the TCP
// handshake is saved this way; TLS stays curl's.
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

class SocketAhead {
public:
    SocketAhead();
    ~SocketAhead();  // waits for an opening under way; closes an unused socket
    SocketAhead(const SocketAhead&) = delete;
    SocketAhead& operator=(const SocketAhead&) = delete;

    // Opens a connection to `host`:`port` in the background unless one is
    // open (and still alive) or being opened; returns at once. At most one
    // opening a second starts here, however often the server closes what
    // was opened. A failure is left for the request to meet and report.
    void open(const std::string& host, const std::string& port, std::chrono::milliseconds connect_timeout);

    // The opened socket if it is alive and connected to `address`, waiting
    // for an opening under way; its ownership passes to the caller. -1 when
    // there is none: the caller connects as usual.
    int take(const sockaddr* address, socklen_t length);

    // Closes an unused socket, waiting for an opening under way.
    void close();

    struct Impl;

private:
    std::mutex mutex_;
    std::unique_ptr<Impl> impl_;
};
