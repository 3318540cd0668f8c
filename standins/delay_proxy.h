#pragma once
// A TCP relay on 127.0.0.1 that holds every chunk for a fixed time in each
// direction, so that a local stand-in behind it answers as if across a real
// network: each round trip, TCP and TLS handshakes included, costs twice the
// one-way delay. It also logs each connection, so tests can see when a client
// opened one and what went over it, and it can cut them all like a server
// that drops idle connections.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace standin {

struct ProxyConnectionLog {
    std::chrono::steady_clock::time_point accepted;
    // When the client's first byte reached the relay, and the server's first
    // byte reached the client side (a TLS handshake's ServerHello, say).
    std::optional<std::chrono::steady_clock::time_point> first_client_byte;
    std::optional<std::chrono::steady_clock::time_point> first_server_byte;
    std::size_t client_bytes = 0;  // client -> server
    std::size_t server_bytes = 0;  // server -> client
    bool closed = false;           // both directions finished
};

class DelayProxy {
public:
    // Relays to 127.0.0.1:`target_port`, holding chunks `one_way_delay`.
    DelayProxy(std::uint16_t target_port, std::chrono::milliseconds one_way_delay);
    ~DelayProxy();
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    std::uint16_t port() const;
    std::vector<ProxyConnectionLog> connections() const;
    // Cuts every open connection at once, both sides.
    void drop_all();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace standin
