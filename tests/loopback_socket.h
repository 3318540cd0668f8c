#pragma once
// TCP sockets bound on a port the system picks, for tests that need a server
// the stand-ins cannot play, or a port nothing listens on.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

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

// A server on 127.0.0.1 that hands each connection it accepts to `serve`,
// one at a time on a thread of its own, and closes it when `serve` returns.
// Going away cuts the connection being served: its reads end, its writes fail.
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(int client)> serve) : serve_(std::move(serve))
    {
        fd_ = bind_loopback_socket(port_);
        listen(fd_, 8);
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackServer()
    {
        shutdown(fd_, SHUT_RDWR);  // ends the accept
        {
            std::lock_guard lock(client_mutex_);
            stopping_ = true;
            if (client_ >= 0)
                shutdown(client_, SHUT_RDWR);
        }
        thread_.join();
        close(fd_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    std::size_t accepted() const { return accepted_; }

private:
    void run()
    {
        for (;;) {
            const int client = accept(fd_, nullptr, nullptr);
            if (client < 0)
                return;
            ++accepted_;
            {
                std::lock_guard lock(client_mutex_);
                if (stopping_) {
                    close(client);
                    return;
                }
                client_ = client;
            }
            serve_(client);
            std::lock_guard lock(client_mutex_);
            client_ = -1;
            close(client);
        }
    }

    std::function<void(int)> serve_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<std::size_t> accepted_{0};
    std::mutex client_mutex_;
    int client_ = -1;  // the connection being served
    bool stopping_ = false;
    std::thread thread_;
};
