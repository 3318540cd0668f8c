#include "engine/socket_ahead.h"

#include "engine/connection.h"
#include "engine/threads.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

namespace {

// open() runs at every buffer of a phrase (64 ms): a server that accepts
// and then closes at once would otherwise get some fifteen connections a
// second. The request still connects on its own at once.
constexpr std::chrono::seconds min_time_between_openings{1};

// Nothing is read from the socket here: curl reads it.
constexpr std::size_t no_reads = 0;

bool alive(int fd)
{
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Nothing was sent, so nothing is owed: any byte is a refusal or a
    // time-out notice, and the end of the stream a closed connection.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

struct SocketAhead::Impl {
    net::io_context io;
    std::thread opener;
    std::atomic<bool> opening_done{true};
    int fd = -1;  // set by the opener, read only once it is done
    sockaddr_storage peer{};
    socklen_t peer_length = 0;
    std::optional<std::chrono::steady_clock::time_point> last_opening;
    std::atomic<int> opened{0};

    ~Impl()
    {
        finish_opening();
        close_socket();
    }

    void finish_opening()
    {
        if (opener.joinable())
            opener.join();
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
    if (impl.opener.joinable()) {
        if (!impl.opening_done)
            return;  // under way
        impl.opener.join();
    }
    if (impl.fd >= 0 && alive(impl.fd))
        return;
    const auto now = std::chrono::steady_clock::now();
    if (impl.last_opening && now - *impl.last_opening < min_time_between_openings)
        return;
    impl.last_opening = now;
    impl.close_socket();
    impl.opening_done = false;
    impl.opener = try_start_thread([&impl, host, port, connect_timeout] {
        try {
            const int fd = run_on(impl.io, impl.connect(host, port, connect_timeout));
            impl.peer_length = sizeof impl.peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&impl.peer), &impl.peer_length) == 0) {
                impl.fd = fd;
                ++impl.opened;
            } else {
                ::close(fd);
            }
        } catch (const std::exception&) {
            // The request connects on its own and reports what fails.
        }
        impl.opening_done = true;
    });
    if (!impl.opener.joinable())  // no thread to open with: the request connects on its own
        impl.opening_done = true;
}

int SocketAhead::take(const sockaddr* address, socklen_t length)
{
    std::lock_guard lock(mutex_);
    Impl& impl = *impl_;
    impl.finish_opening();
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
    impl_->finish_opening();
    impl_->close_socket();
}

int SocketAhead::opened() const
{
    return impl_->opened;
}
