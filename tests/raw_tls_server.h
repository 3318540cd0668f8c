#pragma once
// A TLS server on 127.0.0.1 that plays a script on each connection it
// accepts, one connection at a time, for what a well-behaved stand-in never
// does: answer before any request, answer twice, send a 408 to an idle
// connection and close it.
#include "engine/base/platform.h"
#include "standins/scripted_server.h"  // TlsFiles
#include "tests/loopback_socket.h"

#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class RawTlsServer {
public:
    // One accepted connection, its TLS handshake done.
    class Peer {
    public:
        Peer(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}

        // The next request, head and body; empty once the client has closed.
        std::string read_request()
        {
            for (;;) {
                const std::size_t head_end = pending_.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    const std::size_t length = content_length(pending_.substr(0, head_end));
                    if (pending_.size() >= head_end + 4 + length) {
                        std::string request = pending_.substr(0, head_end + 4 + length);
                        pending_.erase(0, request.size());
                        return request;
                    }
                }
                char buffer[16384];
                const int n = SSL_read(ssl_, buffer, sizeof buffer);
                if (n <= 0)
                    return {};
                pending_.append(buffer, static_cast<std::size_t>(n));
            }
        }

        // Each text in a TLS record of its own, all in one TCP segment, so
        // that the client reads them with one read of the socket.
        void send_records(const std::vector<std::string>& records)
        {
            const int on = 1, off = 0;
            setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            for (const std::string& record : records)
                SSL_write(ssl_, record.data(), static_cast<int>(record.size()));
            setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        }
        void send(const std::string& text) { send_records({text}); }

        // `text` as the TLS record a send would put on the wire, not sent:
        // for sending a record in pieces with send_raw.
        std::string encrypted(const std::string& text)
        {
            BIO* socket = SSL_get_wbio(ssl_);
            BIO_up_ref(socket);  // kept while a memory BIO stands in for it
            BIO* memory = BIO_new(BIO_s_mem());
            SSL_set0_wbio(ssl_, memory);
            SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
            char* data = nullptr;
            const long size = BIO_get_mem_data(memory, &data);
            std::string record(data, static_cast<std::size_t>(size));
            SSL_set0_wbio(ssl_, socket);  // and the memory BIO goes
            return record;
        }
        // Bytes straight onto the connection, in one segment.
        void send_raw(std::string_view bytes)
        {
            while (!bytes.empty()) {
                const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                bytes.remove_prefix(static_cast<std::size_t>(n));
            }
        }

        // The TLS close and the end of the connection.
        void close()
        {
            SSL_shutdown(ssl_);
            shutdown(fd_, SHUT_WR);
        }

    private:
        static std::size_t content_length(const std::string& head)
        {
            const std::size_t at = head.find("Content-Length: ");
            return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        }

        SSL* ssl_;
        int fd_;
        std::string pending_;
    };

    using Script = std::function<void(Peer&)>;

    // Connection i plays scripts[i]; those after the last play `otherwise`.
    RawTlsServer(const standin::TlsFiles& files, std::vector<Script> scripts, Script otherwise)
        : scripts_(std::move(scripts)), otherwise_(std::move(otherwise))
    {
        base::ignore_broken_pipe_signal();  // OpenSSL writes to a client that may have gone
        context_ = SSL_CTX_new(TLS_server_method());
        if (!context_ || SSL_CTX_use_certificate_chain_file(context_, files.cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, files.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("the raw TLS server cannot load its certificate");
        server_ = std::make_unique<LoopbackServer>([this](int client) { serve(client); });
    }
    ~RawTlsServer()
    {
        server_.reset();  // ends the connection being served first
        SSL_CTX_free(context_);
    }

    int port() const { return server_->port(); }
    std::string url(const std::string& path = "/v1") const { return "https://127.0.0.1:" + std::to_string(port()) + path; }
    std::size_t connections() const { return served_; }
    std::size_t requests() const { return requests_; }
    // Scripts that have ended, connections closed by them included.
    std::size_t finished() const { return finished_; }

    // "HTTP/1.1 <status>" with a text body; `close` adds Connection: close.
    static std::string answer(int status, const std::string& reason, const std::string& body, bool close = false)
    {
        return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/plain\r\nContent-Length: " +
               std::to_string(body.size()) + (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
    }

    // Answers each request with "answer N", N counting every request this
    // server has read, until the client closes.
    void answer_each(Peer& peer)
    {
        while (!peer.read_request().empty())
            peer.send(answer(200, "OK", "answer " + std::to_string(++requests_)));
    }
    // Reads one request and counts it; false once the client has closed.
    bool take_request(Peer& peer)
    {
        if (peer.read_request().empty())
            return false;
        ++requests_;
        return true;
    }

private:
    void serve(int client)
    {
        const std::size_t index = served_++;
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) {
            Peer peer(ssl, client);
            (index < scripts_.size() ? scripts_[index] : otherwise_)(peer);
        }
        SSL_free(ssl);
        ++finished_;
    }

    SSL_CTX* context_ = nullptr;
    std::vector<Script> scripts_;
    Script otherwise_;
    std::atomic<std::size_t> requests_{0};
    std::atomic<std::size_t> finished_{0};
    std::atomic<std::size_t> served_{0};
    std::unique_ptr<LoopbackServer> server_;  // last: serves while the rest lives
};
