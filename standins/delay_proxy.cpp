/*
 * Relays TCP connections to a loopback port and holds each chunk back for a set time. Every
 * relayed connection has two lanes, one per direction, each with a reader thread that stamps
 * chunks with a release time and a writer thread that waits for it. The threads share the
 * connection, whose sockets close when its last holder lets go, and they record times and byte
 * counts in a common log. The destructor stops accepting, cuts what is open and waits for the
 * detached threads to finish.
 */
#include "standins/delay_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace standin {

namespace {

using Clock = std::chrono::steady_clock;

int connect_to_loopback(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void no_delay(int fd)
{
    // The relay's own hold is the only delay wanted: no Nagle on top.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool write_all(int fd, const std::string& data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// One direction of one connection: chunks waiting for their release time.
struct Lane {
    // Guards the queue and both flags; changed is notified after each change to them.
    std::mutex mutex;
    std::condition_variable changed;
    // Oldest first. Release times never decrease along the queue, so the writer need look only at
    // the front.
    std::deque<std::pair<Clock::time_point, std::string>> chunks;
    bool ended = false;    // the sender finished: pass the end on after the chunks
    bool dropped = false;  // the connection is cut: give up at once
};

// Closing the sockets is left to the destructor, so no thread can be left using a descriptor
// number that the system has given to another socket.
struct Connection {
    int client_fd = -1;
    int server_fd = -1;
    std::size_t index = 0;
    Clock::time_point accepted;
    Lane up;    // client -> server
    Lane down;  // server -> client
    std::mutex mutex;
    int lanes_done = 0;

    ~Connection()
    {
        ::close(client_fd);
        ::close(server_fd);
    }

    // The flags wake the writers and the shutdowns wake readers blocked in recv. The descriptors
    // stay open until the threads let go, so a second cut does no harm.
    void cut()
    {
        for (Lane* lane : {&up, &down}) {
            {
                std::lock_guard lock(lane->mutex);
                lane->dropped = true;
            }
            lane->changed.notify_all();
        }
        ::shutdown(client_fd, SHUT_RDWR);
        ::shutdown(server_fd, SHUT_RDWR);
    }
};

}  // namespace

struct DelayProxy::Impl {
    std::uint16_t target_port = 0;
    std::chrono::milliseconds delay{0};
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::thread acceptor;

    mutable std::mutex mutex;
    std::condition_variable threads_changed;
    int live_threads = 0;
    bool stopping = false;
    std::vector<ProxyConnectionLog> log;
    // Weak, so that this list does not keep the sockets of a finished connection open.
    std::vector<std::weak_ptr<Connection>> open;

    // The callback runs with the mutex held, so it must not lock it again.
    template <class Update>
    void update(std::size_t index, Update update)
    {
        std::lock_guard lock(mutex);
        update(log[index]);
    }

    // The count goes up before the thread exists, so the destructor cannot find zero while one is
    // about to start. At the end the notification is sent under the lock, while the waiting
    // destructor still keeps this object alive.
    void start_thread(std::function<void()> body)
    {
        {
            std::lock_guard lock(mutex);
            ++live_threads;
        }
        std::thread([this, body = std::move(body)] {
            body();
            std::lock_guard lock(mutex);
            --live_threads;
            threads_changed.notify_all();
        }).detach();
    }

    // Never sleeps for the delay, so arrival times are true and chunks overlap in flight: two that
    // arrive 1 ms apart are also due 1 ms apart.
    void read_into(const std::shared_ptr<Connection>& c, bool upward)
    {
        const int from = upward ? c->client_fd : c->server_fd;
        Lane& lane = upward ? c->up : c->down;
        std::string buffer(64 * 1024, '\0');
        while (true) {
            const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            const Clock::time_point now = Clock::now();
            // An error counts as an end too. The end carries no release time; the writer passes it
            // on once the queue is empty.
            if (n <= 0) {
                {
                    std::lock_guard lock(lane.mutex);
                    lane.ended = true;
                }
                lane.changed.notify_all();
                return;
            }
            // Real connect() returns after a round trip; here it returns at
            // once, so the client's first data waits for that round trip too.
            Clock::time_point release = now + delay;
            // Connection request, its answer and the first data each take one way, hence three
            // delays. With a delay of 50 ms, data arriving 1 ms after the accept is held until 150
            // ms, not 51; data arriving at 200 ms leaves at 250 as usual.
            if (upward)
                release = std::max(release, c->accepted + 3 * delay);
            // Logged on arrival, before the hold, so the times and counts show what each side
            // sent, not what the other has received.
            update(c->index, [&](ProxyConnectionLog& l) {
                auto& first = upward ? l.first_client_byte : l.first_server_byte;
                if (!first)
                    first = now;
                (upward ? l.client_bytes : l.server_bytes) += static_cast<std::size_t>(n);
            });
            {
                std::lock_guard lock(lane.mutex);
                lane.chunks.emplace_back(release, buffer.substr(0, static_cast<std::size_t>(n)));
            }
            lane.changed.notify_all();
        }
    }

    void write_from(const std::shared_ptr<Connection>& c, bool upward)
    {
        const int to = upward ? c->server_fd : c->client_fd;
        Lane& lane = upward ? c->up : c->down;
        bool ok = true;
        while (ok) {
            std::unique_lock lock(lane.mutex);
            lane.changed.wait(lock, [&] { return lane.dropped || lane.ended || !lane.chunks.empty(); });
            if (lane.dropped)
                break;
            // Closes just the sending half, so the opposite lane can go on, as when a client ends
            // its request and still awaits the reply.
            if (lane.chunks.empty()) {  // ended, all passed on
                ::shutdown(to, SHUT_WR);
                break;
            }
            const Clock::time_point release = lane.chunks.front().first;
            // True means the connection was cut. New chunks also wake this wait, but the predicate
            // stays false and it goes on; false means that the release time has come.
            if (lane.changed.wait_until(lock, release, [&] { return lane.dropped; }))
                break;
            std::string chunk = std::move(lane.chunks.front().second);
            lane.chunks.pop_front();
            // A write can block on a slow receiver. Holding the lock then would stop the reader
            // from queueing and cut() from setting its flag.
            lock.unlock();
            ok = write_all(to, chunk);
        }
        // A failed write means the receiver is gone, so the other lane is ended as well.
        if (!ok)
            c->cut();
        std::lock_guard lock(c->mutex);
        // The first writer to finish brings the count to 1, the second to 2, and that one marks
        // the log entry closed. The connection's mutex is held while update takes the proxy's, so
        // nothing may take them in the reverse order.
        if (++c->lanes_done == 2)
            update(c->index, [](ProxyConnectionLog& l) { l.closed = true; });
    }

    void accept_loop()
    {
        while (true) {
            const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            // Taken before the connection to the target is made, so that time counts towards the
            // simulated round trip and is not added to it.
            const Clock::time_point accepted = Clock::now();
            if (client < 0) {
                // A client that gave up before being accepted must not end the loop for the
                // others.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            {
                std::lock_guard lock(mutex);
                if (stopping) {
                    ::close(client);
                    return;
                }
            }
            const int server = connect_to_loopback(target_port);
            // With no target to reach, the client is just closed and gets no log entry.
            if (server < 0) {
                ::close(client);
                continue;
            }
            no_delay(client);
            no_delay(server);
            auto c = std::make_shared<Connection>();
            c->client_fd = client;
            c->server_fd = server;
            c->accepted = accepted;
            {
                std::lock_guard lock(mutex);
                // The index is the entry's place in the log, valid for good because the log only
                // grows. Reading the size and appending need the same lock.
                c->index = log.size();
                ProxyConnectionLog entry;
                entry.accepted = accepted;
                log.push_back(entry);
                open.push_back(c);
            }
            start_thread([this, c] { read_into(c, true); });
            start_thread([this, c] { read_into(c, false); });
            start_thread([this, c] { write_from(c, true); });
            start_thread([this, c] { write_from(c, false); });
        }
    }

    // Takes strong references under the lock and cuts after releasing it, so a thread that is
    // updating the log is not held up meanwhile. The list is emptied, so a later call deals with
    // newer connections.
    void drop_all()
    {
        std::vector<std::shared_ptr<Connection>> live;
        {
            std::lock_guard lock(mutex);
            for (auto& weak : open)
                if (auto c = weak.lock())
                    live.push_back(std::move(c));
            open.clear();
        }
        for (auto& c : live)
            c->cut();
    }
};

DelayProxy::DelayProxy(std::uint16_t target_port, std::chrono::milliseconds one_way_delay)
    : impl_(std::make_shared<Impl>())
{
    impl_->target_port = target_port;
    impl_->delay = one_way_delay;
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (impl_->listen_fd < 0 || ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(impl_->listen_fd, 64) != 0 ||
        ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(impl_->listen_fd);
        throw std::runtime_error("delay proxy: cannot listen on 127.0.0.1");
    }
    impl_->port = ntohs(address.sin_port);
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

// The acceptor is joined first, so no connection can appear after drop_all. The wait must follow
// the cut, since idle threads would otherwise block without end, and it releases the mutex so that
// they can count themselves out.
DelayProxy::~DelayProxy()
{
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    ::shutdown(impl_->listen_fd, SHUT_RDWR);  // wakes the blocked accept
    impl_->acceptor.join();
    impl_->drop_all();
    std::unique_lock lock(impl_->mutex);
    impl_->threads_changed.wait(lock, [&] { return impl_->live_threads == 0; });
    ::close(impl_->listen_fd);
}

std::uint16_t DelayProxy::port() const
{
    return impl_->port;
}

std::vector<ProxyConnectionLog> DelayProxy::connections() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

// Cuts the connections open now; the proxy goes on accepting new ones.
void DelayProxy::drop_all()
{
    impl_->drop_all();
}

}  // namespace standin
