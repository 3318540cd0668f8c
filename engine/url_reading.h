#pragma once
// An address as libcurl's URL parser reads it: the one reading behind
// judging an address (cleartext_policy.h) and connecting to it
// (http_connection.h), and the one curl uses for the requests it sends, so
// that what is judged is what is connected to.
#include <optional>
#include <string>
#include <string_view>

struct UrlReading {
    std::string scheme;  // lower case
    std::string host;    // as curl gives it: an IPv6 address in brackets
    std::string port;    // the scheme's own when none is written; empty when curl knows none
    std::string path;    // "/" when none is written
    std::string query;   // without its "?"; empty when none
};

enum class UrlLeniency {
    strict,  // a scheme curl speaks must be written
    as_sent  // no scheme: http://, as curl sends it; schemes curl does not speak (ws://) read too
};

// nullopt when curl cannot read `url`, or finds no scheme or host in it.
std::optional<UrlReading> read_url(std::string_view url, UrlLeniency leniency);
