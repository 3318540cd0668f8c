/*
 * Has curl split an address and copies the parts into strings of their own, so the reading
 * outlives the parser handle.
 */
#include "engine/url_reading.h"

#include "engine/network_text.h"

#include <curl/curl.h>

#include <memory>

std::optional<UrlReading> read_url(std::string_view url, UrlLeniency leniency)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    // curl needs a terminating null, which a string_view does not promise.
    const std::string text(url);
    const unsigned flags = leniency == UrlLeniency::as_sent ? CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME : 0;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK)
        return std::nullopt;
    // An absent part and a failed lookup both give an empty string; only scheme and host are then
    // required.
    auto part = [&](CURLUPart which, unsigned part_flags = 0) -> std::string {
        char* value = nullptr;
        if (curl_url_get(parsed.get(), which, &value, part_flags) != CURLUE_OK || !value)
            return {};
        std::string out = value;
        curl_free(value);
        return out;
    };
    UrlReading reading{lower_ascii(part(CURLUPART_SCHEME)), part(CURLUPART_HOST),
                       part(CURLUPART_PORT, CURLU_DEFAULT_PORT), part(CURLUPART_PATH), part(CURLUPART_QUERY)};
    if (reading.scheme.empty() || reading.host.empty())
        return std::nullopt;
    return reading;
}
