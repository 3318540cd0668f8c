/*
 * Takes the message and code out of an error body, leaving empty whatever is absent or of another
 * type, so any body gives a result.
 */
#include "engine/net/service_error.h"

#include <nlohmann/json.hpp>

namespace net {

ServiceError read_service_error(std::string_view body)
{
    // With exceptions off, malformed text gives a discarded value, which is no object.
    const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    ServiceError said;
    if (!j.is_object())
        return said;
    const auto error = j.find("error");
    if (error == j.end())
        return said;
    if (error->is_string()) {
        said.message = error->get<std::string>();
        return said;
    }
    if (!error->is_object())
        return said;
    if (const auto message = error->find("message"); message != error->end() && message->is_string())
        said.message = message->get<std::string>();
    // A numeric code is left out.
    if (const auto code = error->find("code"); code != error->end() && code->is_string())
        said.code = code->get<std::string>();
    return said;
}

}  // namespace net
