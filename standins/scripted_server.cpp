/*
 * Runs an httplib server on loopback and answers its requests from a script that other threads can
 * change while it serves. A request under the control prefix goes to the control code; any other
 * is recorded, checked against the service's rules, logged, and then matched with a reply, which
 * may be delayed, stalled, cut short or repeated. One mutex guards the queue, the default reply,
 * the log and the release state, and one condition variable wakes both those waiting for requests
 * and the replies being held back. Settings such as keep-alive take effect only if made before
 * start().
 */
#include "standins/scripted_server.h"

#include <httplib.h>

#include <csignal>
#include <stdexcept>

namespace standin {

using nlohmann::json;

namespace {

// httplib reads a multipart/form-data body itself, leniently, and keeps none
// of its bytes; a stand-in must see what the client sent and judge it. The
// Content-Type is set aside under this name before httplib looks at it (the
// body's length does not depend on it), and recorded under its own again.
constexpr const char* held_content_type = "X-Standin-Held-Content-Type";

bool is_pseudo_header(const std::string& name)
{
    // httplib adds these to every request it serves; no client sent them.
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

std::string join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (const auto& p : parts) {
        // The separator goes in only once there is text before it: "a" and "b" with "; " give "a;
        // b".
        if (!out.empty())
            out += separator;
        out += p;
    }
    return out;
}

// Sends the headers and `sent` of a body declared longer, then closes.
void cut_off(httplib::Response& res, int status, std::string sent)
{
    res.status = status;
    // More than is sent, even when nothing is: 3 bytes are declared as 7, and 0 as 1. The client
    // therefore sees a broken reply and not a complete short one.
    const std::size_t declared = sent.size() * 2 + 1;
    res.set_content_provider(declared, "application/octet-stream",
                             [sent = std::move(sent)](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0 && !sent.empty())
                                     sink.write(sent.data(), sent.size());
                                 return false;  // ends the connection mid-reply
                             });
}

}  // namespace

ScriptedServer::ScriptedServer(ServiceRules rules, std::optional<TlsFiles> tls)
    : rules_(std::move(rules)), tls_(std::move(tls)), default_(rules_.default_reply)
{
}

ScriptedServer::~ScriptedServer()
{
    stop();
}

void ScriptedServer::start(int port)
{
    // stop() leaves server_ set, so a stopped server cannot be started again. A failed bind clears
    // it, and a bad certificate never sets it, so start() can be retried after those.
    if (server_)
        throw std::runtime_error("stand-in already started");
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    // A client that hangs up must not end the process on the next write.
    std::signal(SIGPIPE, SIG_IGN);
    if (tls_) {
        auto ssl = std::make_unique<httplib::SSLServer>(tls_->cert_file.c_str(), tls_->key_file.c_str());
        if (!ssl->is_valid())
            throw std::runtime_error("stand-in: cannot load the TLS certificate or key");
        server_ = std::move(ssl);
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    server_->set_keep_alive_max_count(1000);
    server_->set_tcp_nodelay(no_delay_);
    server_->set_keep_alive_timeout(keep_alive_.count());
    server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        // The request is httplib's own, not a const object: the handler's
        // const is only its view of it.
        auto& headers = const_cast<httplib::Request&>(req).headers;
        // Searches again after each move because the header may occur more than once; the loop
        // ends when none is left under the original name.
        for (auto type = headers.find("Content-Type"); type != headers.end(); type = headers.find("Content-Type")) {
            std::string value = std::move(type->second);
            headers.erase(type);
            headers.emplace(held_content_type, std::move(value));
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    server_->Options(".*", handler);

    // Both ways of binding end in one convention: the real port, or a value that is not positive
    // on failure. Binding here, before the thread exists, lets start() throw the error to its
    // caller and makes port() valid once it returns.
    port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                      : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ <= 0) {
        server_.reset();
        throw std::runtime_error("stand-in: cannot listen on 127.0.0.1 port " + std::to_string(port));
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Returning before the server runs would let a caller connect, or call stop(), too early. The
    // limit is about ten seconds, in steps of one millisecond.
    for (int waited_ms = 0; !server_->is_running(); ++waited_ms) {
        if (waited_ms > 10000) {
            stop();
            throw std::runtime_error("stand-in: the server did not start serving");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ScriptedServer::stop()
{
    {
        // Set under the mutex so that a held reply cannot test the flag, miss the notification and
        // then sleep on. This has to come before the join below, which would otherwise wait for
        // handlers that nothing releases.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (server_)
        server_->stop();
    // Makes a second call harmless, as when the destructor follows an explicit stop().
    if (thread_.joinable())
        thread_.join();
}

std::string ScriptedServer::base_url() const
{
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void ScriptedServer::script(ScriptedReply reply)
{
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(reply));
}

void ScriptedServer::script(const std::vector<ScriptedReply>& replies)
{
    // The batch goes in under one lock, so replies queued by another thread cannot land in the
    // middle of it.
    std::lock_guard lock(mutex_);
    queue_.insert(queue_.end(), replies.begin(), replies.end());
}

void ScriptedServer::set_default_reply(ScriptedReply reply)
{
    std::lock_guard lock(mutex_);
    default_ = std::move(reply);
}

void ScriptedServer::set_responder(Responder responder)
{
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void ScriptedServer::reset()
{
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
        requests_.clear();
        violations_.clear();
        // Numbering starts again, so the next connection to send a request becomes number 1. The
        // responder is not touched and stays in force.
        connection_numbers_.clear();
        default_ = rules_.default_reply;
        // A counter rather than a flag: requests that read the old value are released, while those
        // arriving later read the new one and wait as scripted, with nothing to switch back.
        ++release_generation_;
    }
    changed_.notify_all();
}

std::vector<RecordedRequest> ScriptedServer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> ScriptedServer::violations() const
{
    std::lock_guard lock(mutex_);
    return violations_;
}

std::size_t ScriptedServer::request_count() const
{
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::size_t ScriptedServer::connection_count() const
{
    std::lock_guard lock(mutex_);
    return connection_numbers_.size();
}

bool ScriptedServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // Counts what is in the log, so requests from before a reset() no longer contribute. serve()
    // notifies after each entry it adds.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

json ScriptedServer::log_json() const
{
    // One lock for all three parts, so they describe the same moment.
    std::lock_guard lock(mutex_);
    json requests = json::array();
    for (const auto& r : requests_)
        requests.push_back(to_json(r));
    return {{"requests", std::move(requests)},
            {"violations", violations_},
            {"connections", connection_numbers_.size()}};
}

ScriptedReply ScriptedServer::reply_from_script(const json& recipe) const
{
    // Without "make" the recipe amends a plain ScriptedReply, not the service's default reply.
    ScriptedReply base;
    if (recipe.is_object() && recipe.contains("make")) {
        auto made = rules_.named_reply ? rules_.named_reply(recipe) : std::nullopt;
        if (!made)
            throw std::invalid_argument("no reply builder named " + recipe.at("make").dump());
        base = std::move(*made);
    }
    return reply_from_json(recipe, std::move(base));
}

std::size_t ScriptedServer::control_script(const json& items)
{
    // Every recipe is built before the queue is touched, so one that throws leaves the queue as it
    // was.
    std::vector<ScriptedReply> replies;
    for (const json& item : items)
        replies.push_back(reply_from_script(item));
    script(replies);
    return replies.size();
}

void ScriptedServer::control_default(const json& item)
{
    set_default_reply(reply_from_script(item));
}

bool ScriptedServer::wait_unless_released(unsigned generation, std::optional<std::chrono::milliseconds> duration)
{
    std::unique_lock lock(mutex_);
    const auto released = [&] { return stopping_ || release_generation_ != generation; };
    if (duration)
        return !changed_.wait_for(lock, *duration, released);
    changed_.wait(lock, released);
    return false;
}

RecordedRequest ScriptedServer::record(const httplib::Request& req)
{
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.query.insert(req.params.begin(), req.params.end());
    for (const auto& [name, value] : req.headers)
        if (!is_pseudo_header(name))
            r.headers.emplace(name == held_content_type ? "Content-Type" : name, value);
    r.body = req.body;
    r.received_at = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // The size is read before the insertion, so the first address and port get 1 and the next new
    // pair 2. A pair already known keeps its number, which is how requests on one kept-alive
    // connection share it.
    const auto [it, added] = connection_numbers_.try_emplace({req.remote_addr, req.remote_port},
                                                             static_cast<int>(connection_numbers_.size()) + 1);
    r.connection = it->second;
    return r;
}

void ScriptedServer::serve(const httplib::Request& req, httplib::Response& res)
{
    if (req.path.starts_with(control_prefix)) {
        const ControlReply reply = answer_control(this, {req.method, req.path, req.body});
        res.status = reply.status;
        res.set_content(reply.body, "application/json");
        return;
    }
    RecordedRequest request = record(req);
    // Runs without the lock, so checks of several requests can overlap.
    const std::vector<std::string> found = rules_.check ? rules_.check(request) : std::vector<std::string>{};

    ScriptedReply reply;
    Responder responder;
    unsigned generation = 0;  // a reset after this point releases this request
    std::size_t logged_at = 0;
    {
        std::lock_guard lock(mutex_);
        generation = release_generation_;
        // Read under the same lock as the insertion, so it is this request's place in the log. It
        // holds until a reset, as the log otherwise only grows.
        logged_at = requests_.size();
        requests_.push_back(request);
        violations_.insert(violations_.end(), found.begin(), found.end());
        // A request with violations leaves the queue alone, so the script stays in step with the
        // valid requests.
        if (found.empty()) {
            if (queue_.empty()) {
                reply = default_;
                responder = responder_;
            } else {
                reply = std::move(queue_.front());
                queue_.pop_front();
            }
        }
    }
    changed_.notify_all();
    // Set only when the queue was empty. It is called after the lock is released, because a
    // responder that asked this server for its log would otherwise deadlock.
    if (responder)
        reply = responder(request);
    // Every way out below hands a reply over; none of them waits after this.
    struct MarkAnswered {
        ScriptedServer& server;
        std::size_t index;
        unsigned generation;
        ~MarkAnswered()
        {
            std::lock_guard lock(server.mutex_);
            // After a reset the same index may belong to a newer request: entry 2 of the old log
            // is not entry 2 of the new one. The generation tells them apart.
            if (server.release_generation_ == generation && index < server.requests_.size())
                server.requests_[index].answered_at = std::chrono::steady_clock::now();
        }
    } mark_answered{*this, logged_at, generation};

    if (!found.empty()) {
        // A violation is answered in the service's error shape, so the client
        // under test shows what was wrong.
        const json error = {{"error", {{"message", "stand-in: " + join(found, "; ")}, {"type", "standin_violation"}}}};
        res.status = 400;
        res.set_content(error.dump(), "application/json");
        return;
    }

    // A stall with a delay waits out the delay first, then without limit. If either wait is
    // released, the client gets a cut-off reply, never the scripted one.
    const bool released_early = reply.delay_ms.count() > 0 && !wait_unless_released(generation, reply.delay_ms);
    if (released_early || reply.action == ScriptedReply::Action::stall) {
        if (!released_early)
            wait_unless_released(generation, std::nullopt);
        cut_off(res, 200, {});
        return;
    }
    // Applies to drop, endless and plain answers alike; stalls and violations have already
    // returned.
    for (const auto& [name, value] : reply.headers)
        res.set_header(name.c_str(), value);
    if (reply.action == ScriptedReply::Action::drop) {
        // A 6-byte body sends 3 bytes and declares 7.
        cut_off(res, reply.status, reply.body.substr(0, reply.body.size() / 2));
        return;
    }
    if (reply.action == ScriptedReply::Action::endless) {
        res.status = reply.status;
        // Ends when the client hangs up (a write fails) or the server stops.
        auto flood = [this, body = reply.body.empty() ? std::string(1, 'x') : reply.body](
                         std::size_t, httplib::DataSink& sink) {
            {
                // Held only for the test, so a client slow to read does not block the other
                // requests. The generation is not consulted: a reset() does not end this reply.
                std::lock_guard lock(mutex_);
                if (stopping_)
                    return false;
            }
            // The lambda owns a copy of the body because httplib calls it after serve() has
            // returned and `reply` is gone.
            return sink.write(body.data(), body.size());
        };
        if (reply.declared_bytes > 0)
            res.set_content_provider(static_cast<std::size_t>(reply.declared_bytes), reply.content_type.c_str(),
                                     [flood](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         return flood(offset, sink);
                                     });
        else
            res.set_chunked_content_provider(reply.content_type.c_str(), [flood](std::size_t offset, httplib::DataSink& sink) {
                return flood(offset, sink);
            });
        return;
    }
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
}

}  // namespace standin
