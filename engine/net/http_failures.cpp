#include "engine/net/http_failures.h"

#include <boost/beast/http/error.hpp>

namespace net {

namespace http = boost::beast::http;

// The line for a step of opening that failed, in curl's words.
TransportError opening_error(const OpenFailure& failure, const ServiceAddress& address,
                             std::chrono::milliseconds connect_timeout)
{
    const std::string where = address.host + ":" + address.port;
    const std::string after = " timed out after " + duration_text(connect_timeout);
    const std::string why = failure.error.message();
    switch (failure.step) {
    case OpenFailure::Step::resolve:
        if (failure.timed_out())
            return TransportError("Resolving " + address.host + after, true);
        return TransportError("Could not resolve host: " + address.host + " (" + why + ")", true);
    case OpenFailure::Step::connect:
        if (failure.timed_out())
            return TransportError("Connection to " + where + after, true);
        return TransportError("Failed to connect to " + where + ": " + why, true);
    case OpenFailure::Step::proxy:
        return TransportError(failure.proxy_reason, failure.proxy_retryable);
    case OpenFailure::Step::tls_server_name:
        return TransportError("cannot set the TLS server name", false);
    case OpenFailure::Step::tls_handshake:
        if (failure.timed_out())
            return TransportError("SSL/TLS handshake with " + where + after, true);
        if (failure.certificate_verdict == X509_V_ERR_HOSTNAME_MISMATCH ||
            failure.certificate_verdict == X509_V_ERR_IP_ADDRESS_MISMATCH)
            return TransportError("SSL: no alternative certificate subject name matches target host name '" +
                                      address.host + "'",
                                  false);
        if (failure.certificate_verdict != X509_V_OK)
            return TransportError(std::string("SSL certificate problem: ") +
                                      X509_verify_cert_error_string(failure.certificate_verdict),
                                  false);
        return TransportError("SSL/TLS handshake with " + where + " failed: " + why, false);
    }
    return TransportError(why, false);
}

// Control bytes in the reason phrase become spaces before the parser reads
// the status line: Beast refuses the whole reply for one there, where curl
// takes the line, so the status would be lost to the server's text. The
// version and the code are left as sent, for the parser to judge.
void clean_reason_phrase(beast::flat_buffer& buffer, std::size_t line_end)
{
    auto* bytes = static_cast<unsigned char*>(buffer.data().data());
    const std::string_view line(reinterpret_cast<const char*>(bytes), line_end);
    const std::size_t code_start = line.find(' ');
    const std::size_t reason_start = code_start == std::string_view::npos ? code_start : line.find(' ', code_start + 1);
    if (reason_start == std::string_view::npos)
        return;
    const std::size_t reason_end = line.ends_with('\r') ? line_end - 1 : line_end;
    for (std::size_t i = reason_start + 1; i < reason_end; ++i)
        if ((bytes[i] < 0x20 && bytes[i] != '\t') || bytes[i] == 0x7f)
            bytes[i] = ' ';
}

bool broke_off(const beast::error_code& ec)
{
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           ec == ssl::error::stream_truncated;
}

// A reply that broke off or could not be read, in curl's words. A malformed
// status line or header is not retried; a body that breaks off, however,
// may come whole next time.
TransportError broken_reply(const beast::error_code& ec, bool header_read)
{
    if (broke_off(ec))
        return TransportError("transfer closed with outstanding read data remaining", true);
    if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension)
        return TransportError("Illegal or missing hexadecimal sequence in chunked-encoding", true);
    if (!header_read && ec.category() == http::make_error_code(http::error::bad_reason).category()) {
        if (ec == http::error::bad_version)
            return TransportError("Unsupported HTTP version in response", false);
        if (ec == http::error::bad_status)
            return TransportError("Unsupported response code in HTTP response", false);
        if (ec == http::error::bad_field)
            return TransportError("Header without colon", false);
        return TransportError("Weird server reply (" + ec.message() + ")", false);
    }
    return TransportError("Recv failure: " + ec.message(), true);
}

}  // namespace net
