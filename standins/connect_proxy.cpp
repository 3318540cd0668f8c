/*
 * Runs a forwarding proxy on loopback. One thread accepts clients and gives each its own worker
 * thread, which reads the CONNECT head, takes a copy of the current settings, logs its decision,
 * answers, and on success relays bytes until either side ends. Setters, getters and workers meet
 * at one mutex, so a setting made before a head has been read governs that CONNECT. Sockets in use
 * are listed so that the destructor can shut them down, which wakes blocked workers, before it
 * joins the acceptor and then the workers.
 */
#include "standins/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace standin {

namespace {

// A CONNECT and its headers are a few hundred bytes; a client that sends
// more before the blank line is not a client this proxy serves.
constexpr std::size_t max_head_bytes = 64 << 10;

// Loops because send may take only part of the data. A peer that has hung up gives false instead
// of SIGPIPE, and empty data gives true without touching the socket, which serve relies on when no
// early bytes came.
bool send_all(int fd, const std::string& data)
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

std::string base64(const std::string& text)
{
    // Four characters for each three bytes begun, plus one for the NUL that EVP_EncodeBlock also
    // writes: 10 bytes need 4 * 4 + 1 = 17. The count it returns leaves the NUL out, so the resize
    // below gives 16.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Keeps the characters a URL may carry unescaped and writes each other byte as two hex digits, so
// "p@s:1" becomes "p%40s%3A1" and cannot be mistaken for the separators that url() adds.
std::string percent_encoded(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because isalnum is undefined for negative values and the shift below must give an
    // index from 0 to 15.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The value of header `name` (any case) in a request head; empty if none.
std::string header_value(const std::string& head, const std::string& name)
{
    // Starting at the first line break skips the request line. Each round reads the line after a
    // break, and the walk stops when nothing follows the last one.
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos && line + 2 < head.size()) {
        const std::size_t start = line + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string text = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::size_t colon = text.find(':');
        // Equal lengths are checked first, so name[i] stays in range and a longer header that
        // merely begins with the name does not match.
        if (colon != std::string::npos && colon == name.size()) {
            bool same = true;
            for (std::size_t i = 0; i < colon; ++i)
                same = same && std::tolower(static_cast<unsigned char>(text[i])) ==
                                   std::tolower(static_cast<unsigned char>(name[i]));
            if (same) {
                std::size_t value = colon + 1;
                while (value < text.size() && text[value] == ' ')
                    ++value;
                return text.substr(value);
            }
        }
        line = end;
    }
    return {};
}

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
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

}  // namespace

// The mutex guards the settings, the log, the tunnel count, open_fds, workers and stopping. The
// listener and port are set before the acceptor starts, so they are read without it.
struct ConnectProxy::Impl {
    int listener = -1;
    std::uint16_t port = 0;
    std::thread acceptor;

    mutable std::mutex mutex;
    std::map<std::string, std::uint16_t> hosts;
    std::optional<std::string> expected_authorization;
    Answer answer = Answer::tunnel;
    int refusal_status = 403;
    std::string refusal_reason = "Forbidden";
    std::vector<TunnelRequest> requests;
    std::size_t tunnels = 0;
    // Atomic, so the endless answer can count without the mutex and a test can read the total
    // while it is still growing.
    std::atomic<std::size_t> sent_to_clients{0};
    std::set<int> open_fds;  // cut when the proxy goes
    std::vector<std::thread> workers;
    bool stopping = false;

    void track(int fd)
    {
        std::lock_guard lock(mutex);
        open_fds.insert(fd);
    }
    // The descriptor leaves open_fds before it is closed. The other way round, the system could
    // hand its number to a new socket and the destructor would shut that one down.
    void forget_and_close(int fd)
    {
        if (fd < 0)
            return;
        {
            std::lock_guard lock(mutex);
            open_fds.erase(fd);
        }
        ::close(fd);
    }

    void accept_loop()
    {
        for (;;) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR)
                    continue;
                // The destructor's shutdown of the listener makes accept4 fail, and that ends this
                // thread.
                return;
            }
            // Checking stopping and listing the client happen under one lock. Either the
            // destructor finds this socket in open_fds, or this thread sees stopping and closes
            // it; no client slips between.
            std::lock_guard lock(mutex);
            if (stopping) {
                ::close(client);
                return;
            }
            open_fds.insert(client);
            workers.emplace_back([this, client] { serve(client); });
        }
    }

    // The worker owns the client socket, so each way out has to pass through forget_and_close,
    // directly or by way of refuse.
    void serve(int client)
    {
        const int on = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::string head;
        char buffer[16384];
        // The size is checked before each read, so the head can pass the cap by up to one buffer
        // less a byte. The blank line may also be split between two reads, hence the search of the
        // whole head.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < max_head_bytes) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                forget_and_close(client);
                return;
            }
            head.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t head_end = head.find("\r\n\r\n");
        if (head_end == std::string::npos || !head.starts_with("CONNECT ")) {
            send_all(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            forget_and_close(client);
            return;
        }
        // A client may send its first tunnel bytes together with the CONNECT. They have already
        // left the socket, so relay would never see them; they are kept here, before the resize
        // drops them.
        const std::string early = head.substr(head_end + 4);  // sent before our answer
        // Two of the four bytes stay, so that the last header line still ends in a line break.
        head.resize(head_end + 2);
        // The length of "CONNECT ". From "CONNECT api.test:443 HTTP/1.1" the target is
        // "api.test:443".
        const std::size_t target_start = 8;
        const std::string target = head.substr(target_start, head.find(' ', target_start) - target_start);

        TunnelRequest logged{target, header_value(head, "Proxy-Authorization"), header_value(head, "Host"), 0};
        Answer how;
        std::optional<std::string> expected;
        int refusal_status_now;
        std::string refusal_reason_now;
        std::optional<std::uint16_t> upstream_port;
        {
            // One lock for the whole copy, so a setter running at the same time cannot mix old and
            // new values. The scope must end before finish, which takes the same non-recursive
            // mutex.
            std::lock_guard lock(mutex);
            how = answer;
            expected = expected_authorization;
            refusal_status_now = refusal_status;
            refusal_reason_now = refusal_reason;
            // The last colon splits off the port, so "[::1]:443" gives "[::1]". Without a colon
            // the whole target is the host. The port asked for plays no part in the lookup.
            const std::size_t colon = target.rfind(':');
            const std::string host = target.substr(0, colon);
            if (auto known = hosts.find(host); known != hosts.end())
                upstream_port = known->second;
        }
        // Called before the status goes out, so a test that has received its answer already finds
        // the request in the log.
        auto finish = [&](int status) {
            logged.answered = status;
            std::lock_guard lock(mutex);
            requests.push_back(logged);
            if (status == 200)
                ++tunnels;
        };
        auto refuse = [&](int status, const std::string& reason, const std::string& extra_header = {}) {
            finish(status);
            const std::string body = "<html><body>" + reason + "</body></html>";
            send_all(client, "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra_header +
                                 "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body);
            forget_and_close(client);
        };

        // The refuse and endless modes come before the checks on credentials and host, so they
        // answer any well-formed CONNECT. In tunnel mode wrong credentials give 407 even when the
        // host is unknown too.
        if (how == Answer::refuse)
            return refuse(refusal_status_now, refusal_reason_now);
        if (how == Answer::endless) {
            finish(200);
            std::string filler = "HTTP/1.1 200 Connection established\r\n";
            const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
            // Runs until a send fails, because the client hung up or the destructor shut the
            // socket down. The status line goes out once, then lines of 10 + 1000 + 2 = 1012
            // bytes; a line is counted once it has been sent whole.
            while (send_all(client, filler)) {
                sent_to_clients += filler.size();
                filler = line;
            }
            forget_and_close(client);
            return;
        }
        if (expected && logged.proxy_authorization != *expected)
            return refuse(407, "Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"standin\"\r\n");
        if (!upstream_port)
            return refuse(502, "Bad Gateway");
        const int upstream = connect_to_loopback(*upstream_port);
        if (upstream < 0)
            return refuse(502, "Bad Gateway");
        track(upstream);
        finish(200);
        // The early bytes go upstream before the client hears 200, so they stay ahead of whatever
        // relay forwards later.
        if (send_all(upstream, early) && send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n"))
            relay(client, upstream);
        forget_and_close(upstream);
        forget_and_close(client);
    }

    // Serves both directions from one thread. The end of either side, or a failed write, ends the
    // whole tunnel; serve then closes both sockets.
    void relay(int client, int upstream)
    {
        pollfd ends[] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        char buffer[16384];
        for (bool open = true; open && ::poll(ends, 2, -1) > 0;) {
            for (int from = 0; from < 2 && open; ++from) {
                // Hang-ups and errors show up here too, not just data. recv then returns zero or
                // less for them, which clears open.
                if (!ends[from].revents)
                    continue;
                const ssize_t n = ::recv(ends[from].fd, buffer, sizeof buffer, 0);
                open = n > 0 && send_all(ends[1 - from].fd, std::string(buffer, static_cast<std::size_t>(n)));
            }
        }
    }
};

// Binding to port 0 lets the system choose a free port, which getsockname then reads back. The
// socket is listening before the constructor returns, so a client may connect at once.
ConnectProxy::ConnectProxy() : impl_(std::make_shared<Impl>())
{
    Impl& impl = *impl_;
    impl.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (impl.listener < 0 || ::bind(impl.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl.listener, 64) != 0 ||
        ::getsockname(impl.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("the CONNECT proxy cannot listen on 127.0.0.1");
    impl.port = ntohs(address.sin_port);
    impl.acceptor = std::thread([&impl] { impl.accept_loop(); });
}

// The acceptor is joined before the workers are taken, so the list can no longer grow. They are
// joined without the lock, because a finishing worker needs it to log and to close its sockets;
// holding it here would deadlock.
ConnectProxy::~ConnectProxy()
{
    Impl& impl = *impl_;
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(impl.mutex);
        impl.stopping = true;
        for (const int fd : impl.open_fds)
            ::shutdown(fd, SHUT_RDWR);  // ends their reads and writes; each worker closes its own
    }
    ::shutdown(impl.listener, SHUT_RDWR);
    impl.acceptor.join();
    ::close(impl.listener);
    {
        std::lock_guard lock(impl.mutex);
        workers.swap(impl.workers);
    }
    for (std::thread& worker : workers)
        worker.join();
}

std::uint16_t ConnectProxy::port() const
{
    return impl_->port;
}

std::string ConnectProxy::url(const std::optional<std::pair<std::string, std::string>>& credentials) const
{
    std::string user_part;
    if (credentials)
        user_part = percent_encoded(credentials->first) + ":" + percent_encoded(credentials->second) + "@";
    return "http://" + user_part + "127.0.0.1:" + std::to_string(impl_->port);
}

void ConnectProxy::add_host(const std::string& name, std::uint16_t port)
{
    std::lock_guard lock(impl_->mutex);
    impl_->hosts[name] = port;
}

void ConnectProxy::require_credentials(const std::string& user, const std::string& password)
{
    std::lock_guard lock(impl_->mutex);
    // Stored as the full header value, since serve compares whole strings: "user" and "pass" give
    // "Basic dXNlcjpwYXNz".
    impl_->expected_authorization = "Basic " + base64(user + ":" + password);
}

void ConnectProxy::answer_with(Answer answer)
{
    std::lock_guard lock(impl_->mutex);
    impl_->answer = answer;
}

// Also switches the mode, under the same lock as the status and reason.
// answer_with(Answer::tunnel) switches back.
void ConnectProxy::refuse_with(int status, const std::string& reason)
{
    std::lock_guard lock(impl_->mutex);
    impl_->answer = Answer::refuse;
    impl_->refusal_status = status;
    impl_->refusal_reason = reason;
}

std::vector<TunnelRequest> ConnectProxy::requests() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t ConnectProxy::tunnels_opened() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->tunnels;
}

std::size_t ConnectProxy::bytes_sent_to_clients() const
{
    return impl_->sent_to_clients.load();
}

}  // namespace standin
