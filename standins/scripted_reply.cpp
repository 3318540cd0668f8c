#include "standins/scripted_reply.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace standin {

using nlohmann::json;

namespace {

bool same_name(const std::string& a, const std::string& b)
{
    // Sizes are compared first because std::equal reads as many characters from b as a has. The
    // casts keep bytes above 0x7F from reaching std::tolower as negative values, for which it is
    // undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

ScriptedReply::Action action_named(const std::string& name)
{
    if (name == "answer")
        return ScriptedReply::Action::answer;
    if (name == "stall")
        return ScriptedReply::Action::stall;
    if (name == "drop")
        return ScriptedReply::Action::drop;
    if (name == "endless")
        return ScriptedReply::Action::endless;
    // This is not a json::exception, so it passes the catch in reply_from_json with its message
    // unchanged.
    throw std::invalid_argument("unknown action: " + name);
}

// Text that JSON can carry: bytes that are not UTF-8 become U+FFFD.
json text_value(const std::string& text)
{
    // A plain dump() throws on invalid UTF-8, so the text is dumped with replacement and parsed
    // back into a valid string.
    return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

ScriptedReply ScriptedReply::stall()
{
    ScriptedReply r;
    r.action = Action::stall;
    return r;
}

ScriptedReply ScriptedReply::drop(std::string body)
{
    ScriptedReply r;
    r.action = Action::drop;
    r.body = std::move(body);
    return r;
}

ScriptedReply ScriptedReply::endless(std::uint64_t declared_bytes, std::string body)
{
    ScriptedReply r;
    r.action = Action::endless;
    r.declared_bytes = declared_bytes;
    r.body = std::move(body);
    return r;
}

std::string RecordedRequest::header(const std::string& name) const
{
    // A scan, since the map's own lookup minds case. The map also sorts by case, so of "X-Id" and
    // "x-id" the capitalised one is found first, whatever order they were sent in.
    for (const auto& [key, value] : headers)
        if (same_name(key, name))
            return value;
    return {};
}

std::size_t RecordedRequest::header_count(const std::string& name) const
{
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); }));
}

ScriptedReply reply_from_json(const json& j, ScriptedReply r)
{
    if (!j.is_object())
        throw std::invalid_argument("a reply must be a JSON object");
    try {
        if (j.contains("status"))
            r.status = j.at("status").get<int>();
        // Headers are added to those of the base, so a name the base already has ends up in the
        // list twice.
        if (j.contains("headers"))
            for (const auto& [name, value] : j.at("headers").items())
                r.headers.emplace_back(name, value.get<std::string>());
        if (j.contains("content_type"))
            r.content_type = j.at("content_type").get<std::string>();
        if (j.contains("body"))
            r.body = j.at("body").get<std::string>();
        // Read after "body", so it wins when both are given.
        if (j.contains("body_json"))
            r.body = j.at("body_json").dump();
        if (j.contains("delay_ms"))
            r.delay_ms = std::chrono::milliseconds(j.at("delay_ms").get<long>());
        if (j.contains("action"))
            r.action = action_named(j.at("action").get<std::string>());
        if (j.contains("declared_bytes"))
            r.declared_bytes = j.at("declared_bytes").get<std::uint64_t>();
    } catch (const json::exception& e) {
        // Reached when a field has the wrong type, such as a status given as a string; callers
        // then have one exception type to handle.
        throw std::invalid_argument(std::string("bad reply field: ") + e.what());
    }
    return r;
}

json to_json(const RecordedRequest& request)
{
    json query = json::object();
    // A JSON object holds one value per name, so a repeated parameter keeps only its first entry
    // in the map.
    for (const auto& [name, value] : request.query)
        if (!query.contains(name))
            query[name] = text_value(value);
    json headers = json::object();  // names lower-cased, so scripts need not guess the case
    for (const auto& [name, value] : request.headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!headers.contains(lower))
            headers[lower] = text_value(value);
    }
    // The size is taken from the raw body, because replacement changes lengths: a single byte FF
    // becomes the three bytes of U+FFFD.
    return {
        {"method", request.method},
        {"path", text_value(request.path)},
        {"query", std::move(query)},
        {"headers", std::move(headers)},
        {"body", text_value(request.body)},
        {"body_bytes", request.body.size()},
        {"connection", request.connection},
    };
}

}  // namespace standin
