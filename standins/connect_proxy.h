#pragma once
// An HTTP proxy on 127.0.0.1 for https:// and wss:// services, as the
// user's network may have one: it answers "CONNECT host:port", checks the
// credentials it is given, and then relays bytes both ways. Hosts are looked
// up in its own table of names, which only it knows, so a client that
// resolved a service's name itself, or went around the proxy, never gets
// through. Each CONNECT is logged for the tests.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace standin {

struct TunnelRequest {
    std::string target;               // as sent: "host:port"
    std::string proxy_authorization;  // the header as sent; empty when none
    std::string host_header;          // the Host header as sent
    int answered = 0;                 // the status it was given; 0 when none
};

class ConnectProxy {
public:
    // How it answers each CONNECT.
    enum class Answer {
        tunnel,   // 200, then relay (407 without the right credentials, 502 for an unknown host)
        refuse,   // the status given to refuse_with(), with a short HTML body, then close
        endless,  // a status line and then header lines for ever, until the client hangs up
    };

    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const;
    // "http://[user:password@]127.0.0.1:PORT", percent-encoded as a user would write it.
    std::string url(const std::optional<std::pair<std::string, std::string>>& credentials = std::nullopt) const;

    // A name only this proxy resolves, to a port on 127.0.0.1.
    void add_host(const std::string& name, std::uint16_t port);
    // From now on only these credentials open a tunnel (Proxy-Authorization: Basic).
    void require_credentials(const std::string& user, const std::string& password);
    void answer_with(Answer answer);
    void refuse_with(int status, const std::string& reason);

    std::vector<TunnelRequest> requests() const;
    std::size_t tunnels_opened() const;  // CONNECTs answered with 200
    std::size_t bytes_sent_to_clients() const;  // for the cap: what an endless answer got out

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace standin
