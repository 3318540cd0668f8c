#pragma once
// How the HTTP connection (http_connection.h) words its failures. The lines
// read like curl's on purpose: they are the console and standard-error lines
// the program has always written, although no request goes through curl.
// Only Beast clients include this header (connection.h).
#include "engine/net/connection.h"
#include "engine/net/http_types.h"
#include "engine/net/url_reading.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstddef>
#include <string>

namespace net {

// The line for a step of opening that failed.
TransportError opening_error(const OpenFailure& failure, const ServiceAddress& address,
                             std::chrono::milliseconds connect_timeout);

// Control bytes in the reason phrase of the status line that ends at
// `line_end` in `buffer` become spaces, so that the status is not lost.
void clean_reason_phrase(beast::flat_buffer& buffer, std::size_t line_end);

// curl's line for an answer that never came.
constexpr const char* empty_reply = "Empty reply from server";

// The connection was found closed, or could not be written to, before any
// byte of an answer came: on a kept connection the server had dropped, the
// request goes again on a new one, unseen.
struct NoAnswer : TransportError {
    explicit NoAnswer(const std::string& message) : TransportError(message, true) {}
};

// The connection ended before the reply did.
bool broke_off(const beast::error_code& ec);

// A reply that broke off or could not be read.
TransportError broken_reply(const beast::error_code& ec, bool header_read);

}  // namespace net
