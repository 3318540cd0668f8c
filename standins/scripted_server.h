#pragma once
// A scripted HTTP server on 127.0.0.1 for tests and demos: it answers each
// request with the next reply queued (or the default reply once the queue is
// empty), records every request, and checks each against the rules of the
// service it stands in for. The control endpoints under /__standin/ let
// another process script it (standins/control.h).
#include "standins/control.h"
#include "standins/scripted_reply.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace standin {

struct TlsFiles {
    std::string cert_file;  // PEM certificate (chain) of the server
    std::string key_file;   // PEM private key
};

// What makes a scripted server one service's stand-in. Both functions must
// be safe to call from several threads at once.
struct ServiceRules {
    // The protocol violations of one request; empty when it is fine.
    std::function<std::vector<std::string>(const RecordedRequest&)> check;
    // The reply a script names with "make" (format: standin_main.cpp);
    // nullopt when the service has no builder of that name.
    std::function<std::optional<ScriptedReply>(const nlohmann::json&)> named_reply;
    ScriptedReply default_reply;
};

class ScriptedServer : public Controllable {
public:
    explicit ScriptedServer(ServiceRules rules, std::optional<TlsFiles> tls = std::nullopt);
    // The stand-ins derive from it and are held as ScriptedServer.
    ~ScriptedServer() override;
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // Listens on 127.0.0.1 (port 0: an ephemeral one) and serves on a thread
    // of its own. Throws std::runtime_error when it cannot.
    void start(int port = 0);
    // Before start(): replies leave at once instead of waiting on Nagle's
    // algorithm for the client's delayed ACK (as real services' replies do).
    void set_no_delay(bool on) { no_delay_ = on; }
    // Before start(): how long an idle kept-alive connection stays open.
    // Stopping waits up to this long for a client that keeps one open.
    void set_keep_alive(std::chrono::seconds idle) { keep_alive_ = idle; }
    // Releases stalled replies and ends serving; the destructor calls it too.
    void stop();

    int port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:PORT" (https with TLS)

    void script(ScriptedReply reply);
    void script(const std::vector<ScriptedReply>& replies);
    void set_default_reply(ScriptedReply reply);
    // Answers each request that finds the queue empty, instead of the default
    // reply, from what the request says (a demo answering in character).
    // Called on a server thread, several at once.
    using Responder = std::function<ScriptedReply(const RecordedRequest&)>;
    void set_responder(Responder responder);
    // Empties the queue, the log and the violations, restores the service's
    // default reply and releases stalled replies.
    void reset();

    std::vector<RecordedRequest> requests() const;
    std::vector<std::string> violations() const;
    std::size_t request_count() const;
    std::size_t connection_count() const;  // distinct client connections seen
    // Waits until `count` requests have arrived; false if `timeout` passed first.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    // {"requests":[...],"violations":[...],"connections":N}
    nlohmann::json log_json() const;

    // The control endpoints: replies appended to the queue, the default
    // reply, the log, and reset().
    std::size_t control_script(const nlohmann::json& items) override;
    void control_default(const nlohmann::json& item) override;
    nlohmann::json control_log() const override { return log_json(); }
    void control_reset() override { reset(); }

    // A reply from its JSON form, "make" builders included; throws
    // std::invalid_argument.
    ScriptedReply reply_from_script(const nlohmann::json& recipe) const;

private:
    void serve(const httplib::Request& req, httplib::Response& res);
    RecordedRequest record(const httplib::Request& req);
    // Waits `duration` (for ever when nullopt); false when released early:
    // by a stop, or by a reset since `generation` was read.
    bool wait_unless_released(unsigned generation, std::optional<std::chrono::milliseconds> duration);

    const ServiceRules rules_;
    const std::optional<TlsFiles> tls_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool no_delay_ = false;
    std::chrono::seconds keep_alive_{5};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<ScriptedReply> queue_;
    ScriptedReply default_;
    Responder responder_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::string> violations_;
    std::map<std::pair<std::string, int>, int> connection_numbers_;  // (address, port) -> number
    unsigned release_generation_ = 0;  // bumped by a reset to release stalls and delays
    bool stopping_ = false;
};

}  // namespace standin
