#include "engine/socket_ahead.h"

#include "engine/background_opening.h"
#include "engine/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

// Nothing is read from the socket here: curl reads it.
constexpr std::size_t no_reads = 0;

// Nothing was sent, so nothing is owed: any byte is a refusal or a time-out
// notice, and the end of the stream a closed connection.
bool alive(int fd)
{
    return peek_idle(fd) == IdleSocket::quiet;
}

}  // namespace

struct SocketAhead::Impl {
    net::io_context io;
    int fd = -1;  // set by the opening, read only once it is done
    sockaddr_storage peer{};
    socklen_t peer_length = 0;
    BackgroundOpening opening;  // last: ends before the members it writes

    ~Impl()
    {
        opening.finish();
        close_socket();
    }

    void close_socket()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    net::awaitable<int> connect(std::string host, std::string port, std::chrono::milliseconds timeout)
    {
        ByteBudgetStream stream =
            co_await connect_before(host, port, std::chrono::steady_clock::now() + timeout, no_reads);
        stream.next_layer().expires_never();
        co_return stream.lowest_layer().release();
    }
};

SocketAhead::SocketAhead() : impl_(std::make_unique<Impl>()) {}

SocketAhead::~SocketAhead() = default;

void SocketAhead::open(const std::string& host, const std::string& port, std::chrono::milliseconds connect_timeout)
{
    std::lock_guard lock(mutex_);
    Impl& impl = *impl_;
    if (impl.opening.under_way() || (impl.fd >= 0 && alive(impl.fd)) || !impl.opening.due())
        return;
    impl.close_socket();
    // Without a thread nothing is opened ahead: the request connects on its own.
    impl.opening.start([&impl, host, port, connect_timeout] {
        try {
            const int fd = run_on(impl.io, impl.connect(host, port, connect_timeout));
            impl.peer_length = sizeof impl.peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&impl.peer), &impl.peer_length) == 0) {
                impl.fd = fd;
            } else {
                ::close(fd);
            }
        } catch (const std::exception&) {
            // The request connects on its own and reports what fails.
        }
    });
}

int SocketAhead::take(const sockaddr* address, socklen_t length)
{
    std::lock_guard lock(mutex_);
    Impl& impl = *impl_;
    impl.opening.finish();
    if (impl.fd < 0)
        return -1;
    if (!alive(impl.fd)) {
        impl.close_socket();
        return -1;
    }
    if (length != impl.peer_length || std::memcmp(address, &impl.peer, length) != 0)
        return -1;  // curl chose another address: this one waits for a later request
    const int fd = impl.fd;
    impl.fd = -1;
    return fd;
}

void SocketAhead::close()
{
    std::lock_guard lock(mutex_);
    impl_->opening.finish();
    impl_->close_socket();
}
