#include "standins/control.h"

#include <exception>

using nlohmann::json;

namespace standin {

namespace {

// Text that is not UTF-8 (a logged body, an exception quoting one) shows
// U+FFFD for the bad bytes rather than failing the reply.
std::string dump(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

ControlReply error(int status, const std::string& text)
{
    return {status, dump(json{{"error", text}})};
}

}  // namespace

ControlReply answer_control(Controllable* target, const ControlRequest& request)
{
    if (!target)
        return error(503, "not ready");
    const std::string path = request.target.substr(0, request.target.find('?'));
    // A path without the prefix gives an empty command, which matches no endpoint and ends in the
    // 404 below.
    const std::string command = path.starts_with(control_prefix) ? path.substr(control_prefix.size()) : "";
    try {
        if (request.method == "GET" && command == "log")
            return {200, dump(target->control_log())};
        if (request.method == "POST" && command == "reset") {
            target->control_reset();
            return {200, "{}"};
        }
        if (request.method == "POST" && command == "script") {
            const json sent = json::parse(request.body);
            // A lone item is wrapped, so control_script gets an array either way: {"a":1} arrives
            // as [{"a":1}].
            const std::size_t queued = target->control_script(sent.is_array() ? sent : json::array({sent}));
            return {200, json{{"queued", queued}}.dump()};
        }
        if (request.method == "POST" && command == "default") {
            target->control_default(json::parse(request.body));
            return {200, "{}"};
        }
    } catch (const std::exception& e) {
        return error(400, e.what());
    }
    return error(404, "no control endpoint " + request.method + " " + path);
}

}  // namespace standin
