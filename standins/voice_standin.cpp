#include "standins/voice_standin.h"

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

// GCC 12 flags Asio's recycling allocator for coroutine frames as a
// new/delete mismatch; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace standin {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

constexpr std::string_view service_path = "/consumer/speech/synthesize/readaloud/edge/v1";
constexpr std::string_view expected_origin = "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold";
constexpr std::string_view output_format = "audio-24khz-48kbitrate-mono-mp3";
// Short names, compared with the short form of the voice the client asked for; others are turned
// down as unsupported.
const std::vector<std::string> known_voices = {"en-US-ChristopherNeural", "en-US-AriaNeural", "en-US-EricNeural",
                                               "en-GB-SoniaNeural"};

// Changes ASCII letters alone, so the result does not depend on the locale.
std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string to_string(beast::string_view s)
{
    return std::string(s.data(), s.size());
}

// Sixteen random bytes as 32 hex digits, high half first: the byte 0xAF becomes "af", or "AF" with
// `upper`.
std::string random_hex(bool upper)
{
    std::array<unsigned char, 16> bytes{};
    RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The service's token, computed here on its own rather than with the
// client's code, so that the two check each other.
std::string expected_token(std::int64_t unix_time_s)
{
    // Dividing and multiplying by 300 rounds down to a 300-second step before scaling. The added
    // offset is itself a multiple of 300, so steps begin at Unix times divisible by 300: times 600
    // to 899 share a token and 900 starts the next.
    std::int64_t ticks = (unix_time_s + 11644473600LL) / 300 * 300 * 10000000LL;
    std::string input = std::to_string(ticks) + voice_trusted_token;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr);
    // Two digits per byte and a final zero, which snprintf writes each time and the next byte
    // overwrites. SHA-256's 32 bytes give 64 digits.
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned int i = 0; i < size; ++i)
        std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    return std::string(hex, 2 * size);
}

std::string http_date(std::int64_t unix_time_s)
{
    // Fixed English names keep the date independent of the locale. tm_wday counts from Sunday as 0
    // and tm_mon from January as 0, so both index the tables directly.
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = unix_time_s;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

const std::regex hex32("^[0-9a-f]{32}$");
// Checks the shape and not the calendar: a day of 39 has the right form.
const std::regex timestamp_form(
    "^(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-3][0-9] [0-9]{4} "
    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT\\+0000 \\(Coordinated Universal Time\\)$");
// Attributes must stand in exactly this order and quoting. The groups are voice, pitch, rate,
// volume and text; [^] also matches line breaks, which a dot would not, so the text may span
// lines.
const std::regex ssml_form(
    "^<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'>"
    "<voice name='([^'<&]*)'><prosody pitch='([^'<&]*)' rate='([^'<&]*)' volume='([^'<&]*)'>"
    "([^]*)</prosody></voice></speak>$");
// Group 1 is the locale, with an optional third section, and group 2 the name: "(en-US,
// AriaNeural)" gives "en-US" and "AriaNeural".
const std::regex long_voice_form("^Microsoft Server Speech Text to Speech Voice \\(([a-z]{2,}-[A-Z]{2,}(?:-[^,]+)?), (.+Neural)\\)$");
// The sign is required: "+0%" matches and "0%" does not.
const std::regex percent_form("^[+-][0-9]+%$");
const std::regex hertz_form("^[+-][0-9]+Hz$");

// Splits a text message into header lines and body, as the service reads it.
struct TextMessage {
    std::map<std::string, std::string> headers;
    // The map sorts its keys and merges repeats, so the names are also kept as they came, to check
    // order and duplicates.
    std::vector<std::string> header_order;
    std::string body;
    bool well_formed = false;
};

// On a fault it returns early with `well_formed` still false. Without a blank line nothing is
// filled in; with a bad header line, the body and the headers before that line are.
TextMessage split_message(const std::string& message)
{
    TextMessage m;
    std::size_t end = message.find("\r\n\r\n");
    if (end == std::string::npos)
        return m;
    m.body = message.substr(end + 4);
    std::size_t pos = 0;
    // `end` is the CRLF of the last header line, so that line is found like the others and `pos`
    // then passes `end`. In A:1 CRLF B:2 CRLF CRLF x, `end` is 8, `pos` goes 0, 5, 10, and the
    // body starts at 12.
    while (pos < end) {
        std::size_t eol = message.find("\r\n", pos);
        std::string line = message.substr(pos, eol - pos);
        pos = eol + 2;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return m;
        // Values are kept as sent, with no space trimmed, so "Path: ssml" yields " ssml" and fails
        // the later comparison.
        m.headers[line.substr(0, colon)] = line.substr(colon + 1);
        m.header_order.push_back(line.substr(0, colon));
    }
    m.well_formed = true;
    return m;
}

// The text of an SSML element: only the entities a client may write, no
// markup, no control characters the service rejects.
std::optional<std::string> unescape_content(const std::string& content, std::string& problem)
{
    std::string out;
    for (std::size_t i = 0; i < content.size(); ++i) {
        char c = content[i];
        // Unsigned, so that UTF-8 bytes from 0x80 up do not count as negative and hence as control
        // characters.
        auto code = static_cast<unsigned char>(c);
        if (code < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            problem = "control character " + std::to_string(code) + " in the text";
            return std::nullopt;
        }
        if (c == '<' || c == '>') {
            problem = "unescaped markup in the text";
            return std::nullopt;
        }
        if (c != '&') {
            out += c;
            continue;
        }
        static const std::pair<std::string_view, char> entities[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool matched = false;
        for (const auto& [entity, replacement] : entities) {
            // substr stops at the end of the content, so a cut-off "&am" simply does not match.
            if (std::string_view(content).substr(i, entity.size()) == entity) {
                out += replacement;
                // The loop's own ++i takes the last step: "&lt;" adds 3 here and 1 there. Decoded
                // output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
                i += entity.size() - 1;
                matched = true;
                break;
            }
        }
        if (!matched) {
            // The service's XML parser would stop here.
            problem = "An error occurred while parsing EntityName.";
            return std::nullopt;
        }
    }
    return out;
}

// Builds header lines, a blank line and the body. With `path_first` the Path line leads, which
// shows up a client that depends on the order of headers.
std::string text_frame(const std::string& request_id, std::string_view path, std::string_view body,
                       bool path_first = false)
{
    std::string id = "X-RequestId:" + request_id + "\r\n";
    std::string type = "Content-Type:application/json; charset=utf-8\r\n";
    std::string p = "Path:" + std::string(path) + "\r\n";
    return (path_first ? p + id + type : id + type + p) + "\r\n" + std::string(body);
}

// Builds a binary message: a two-byte header length, the header lines, then the payload with no
// blank line between. The final frame has no Content-Type line.
std::string audio_frame(const std::string& request_id, const std::string& stream_id, std::string_view payload,
                        bool final_frame)
{
    std::string header = "X-RequestId:" + request_id + "\r\n";
    if (!final_frame)
        header += "Content-Type:audio/mpeg\r\n";
    header += "X-StreamId:" + stream_id + "\r\nPath:audio\r\n";
    std::string frame;
    // High byte first. With 32-digit ids the header is 46 + 25 + 45 + 12 = 128 bytes, sent as 0x00
    // 0x80; the final frame's 103 bytes are sent as 0x00 0x67.
    frame += static_cast<char>((header.size() >> 8) & 0xff);
    frame += static_cast<char>(header.size() & 0xff);
    frame += header;
    frame += payload;
    return frame;
}

// The HTTP status a behaviour refuses the upgrade with, other than 403.
std::optional<http::status> scripted_refusal(VoiceBehaviour behaviour)
{
    switch (behaviour) {
    case VoiceBehaviour::unauthorized: return http::status::unauthorized;
    case VoiceBehaviour::rate_limited: return http::status::too_many_requests;
    case VoiceBehaviour::server_error: return http::status::internal_server_error;
    default: return std::nullopt;
    }
}

}  // namespace

// The server's state and coroutines. The constructor sets options, tls and port before the thread
// starts, and they are then read without the lock.
struct VoiceStandin::Impl {
    VoiceStandinOptions options;
    // Null means plain TCP.
    std::unique_ptr<ssl::context> tls;
    asio::io_context io;  // after `tls`: pending connections go first
    std::uint16_t port = 0;
    std::thread thread;

    // Guards scripted, default_behaviour, clock_offset and logs. It is not recursive, so nothing
    // that runs under it may call a member that locks it again.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // The front is the next client's behaviour; when it is empty, default_behaviour applies.
    std::deque<VoiceBehaviour> scripted;
    VoiceBehaviour default_behaviour = VoiceBehaviour::speak;
    std::chrono::seconds clock_offset{0};
    // Entries are appended and not removed, so an index names a connection for good. A reference
    // would not do, as growth can move the entries.
    std::vector<VoiceConnectionLog> logs;

    std::int64_t fake_now_s() const
    {
        using namespace std::chrono;
        // Needed for clock_offset. This function therefore cannot be called from inside update().
        std::lock_guard lock(mutex);
        return duration_cast<seconds>(system_clock::now().time_since_epoch() + clock_offset).count();
    }

    // A connection gets a log entry when it arrives, and its behaviour once
    // its request shows it is a client rather than a control request.
    std::size_t open_log()
    {
        std::lock_guard lock(mutex);
        logs.emplace_back();
        return logs.size() - 1;
    }

    VoiceBehaviour take_behaviour()
    {
        std::lock_guard lock(mutex);
        // The default is not used up: it serves each client that finds the queue empty.
        VoiceBehaviour b = default_behaviour;
        if (!scripted.empty()) {
            b = scripted.front();
            scripted.pop_front();
        }
        return b;
    }

    // The way coroutines change a log entry. `change` runs with the mutex held, so it must not
    // lock again or wait; waiters are notified after the unlock, so that they do not wake just to
    // block.
    template <class F>
    void update(std::size_t index, F&& change)
    {
        {
            std::lock_guard lock(mutex);
            change(logs[index]);
        }
        changed.notify_all();
    }

    // The upgrade request's checks; the reason for a 403, or empty.
    std::string check_upgrade(const http::request<http::string_body>& req, VoiceConnectionLog& log, std::int64_t now)
    {
        // The target, path, query and headers are logged before the first check, so a refused
        // connection still shows what it sent.
        log.target = to_string(req.target());
        std::string target = log.target;
        std::size_t q = target.find('?');
        log.path = target.substr(0, q);
        if (q != std::string::npos) {
            std::string query = target.substr(q + 1);
            std::size_t pos = 0;
            // The test is <= so that an empty last piece counts: "a=1&" gives ("a", "1") and ("",
            // ""), and the list of names below then fails to match.
            while (pos <= query.size()) {
                std::size_t amp = query.find('&', pos);
                std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
                std::size_t eq = pair.find('=');
                // Names and values are stored as sent, without percent-decoding.
                log.query.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
                if (amp == std::string::npos)
                    break;
                pos = amp + 1;
            }
        }
        // Names are lowered so that lookups ignore case; if a header is repeated, its last value
        // stays.
        for (const auto& field : req)
            log.headers[lower(to_string(field.name_string()))] = to_string(field.value());

        if (log.path != service_path)
            return "wrong path " + log.path;
        std::vector<std::string> names;
        for (const auto& [name, value] : log.query)
            names.push_back(name);
        // Requires exactly these four names in this order, which also makes the indexes 0 to 3
        // below valid.
        if (names != std::vector<std::string>{"TrustedClientToken", "ConnectionId", "Sec-MS-GEC", "Sec-MS-GEC-Version"})
            return "query parameters missing or out of order";
        auto value = [&](std::size_t i) { return log.query[i].second; };
        if (value(0) != voice_trusted_token)
            return "wrong TrustedClientToken";
        if (!std::regex_match(value(1), hex32))
            return "ConnectionId is not 32 lower-case hex digits";
        // The previous step's token is accepted too, for a client that computed it just before a
        // step ended: at 900 a token made at 899 still matches the one for 600.
        if (value(2) != expected_token(now) && value(2) != expected_token(now - 300))
            return "Sec-MS-GEC does not match the current time";
        if (!std::regex_match(value(3), std::regex("^1-[0-9]+(\\.[0-9]+)*$")))
            return "malformed Sec-MS-GEC-Version";
        // A missing header reads as empty through operator[], which also leaves an empty entry in
        // the log.
        if (log.headers["origin"] != expected_origin)
            return "wrong Origin";
        if (log.headers["user-agent"].empty())
            return "no User-Agent";
        if (log.headers.contains("sec-websocket-protocol"))
            return "unexpected Sec-WebSocket-Protocol";
        if (!std::regex_match(log.headers["cookie"], std::regex("^muid=[0-9A-F]{32};$")))
            return "missing or malformed muid cookie";
        return {};
    }

    // The two messages' checks; fills the log.
    void check_messages(VoiceConnectionLog& log)
    {
        // Unlike the upgrade's checks, these go on after a fault, so one connection can log
        // several problems; the client is told the first.
        auto problem = [&](std::string p) { log.problems.push_back(std::move(p)); };
        // Returns at once on a wrong count, because the code below indexes both messages.
        if (log.messages.size() != 2) {
            problem("expected two text messages");
            return;
        }
        TextMessage config = split_message(log.messages[0]);
        if (!config.well_formed)
            problem("speech.config: malformed headers");
        if (config.header_order != std::vector<std::string>{"X-Timestamp", "Content-Type", "Path"})
            problem("speech.config: headers missing or out of order");
        // operator[] gives an empty string for a missing header, so one missing header is reported
        // both here and by the order check.
        if (config.headers["Path"] != "speech.config")
            problem("first message is not speech.config");
        if (config.headers["Content-Type"] != "application/json; charset=utf-8")
            problem("speech.config: wrong Content-Type");
        log.config_timestamp = config.headers["X-Timestamp"];
        if (!std::regex_match(log.config_timestamp, timestamp_form))
            problem("speech.config: malformed X-Timestamp");
        // A plain text search, not a JSON parse: the member must be written without spaces around
        // its colon, and the body must end in a brace and CRLF.
        if (config.body.find(std::string("\"outputFormat\":\"") + std::string(output_format) + "\"") ==
                std::string::npos ||
            !config.body.ends_with("}\r\n"))
            problem("speech.config: wrong body");

        TextMessage ssml = split_message(log.messages[1]);
        if (!ssml.well_formed)
            problem("ssml: malformed headers");
        if (ssml.header_order != std::vector<std::string>{"X-RequestId", "Content-Type", "X-Timestamp", "Path"})
            problem("ssml: headers missing or out of order");
        if (ssml.headers["Path"] != "ssml")
            problem("second message is not ssml");
        if (ssml.headers["Content-Type"] != "application/ssml+xml")
            problem("ssml: wrong Content-Type");
        log.request_id = ssml.headers["X-RequestId"];
        if (!std::regex_match(log.request_id, hex32))
            problem("ssml: X-RequestId is not 32 lower-case hex digits");
        log.ssml_timestamp = ssml.headers["X-Timestamp"];
        // Without its Z, the rest must have the same form as the first message's timestamp.
        if (!log.ssml_timestamp.ends_with("Z") ||
            !std::regex_match(log.ssml_timestamp.substr(0, log.ssml_timestamp.size() - 1), timestamp_form))
            problem("ssml: X-Timestamp is not a timestamp followed by Z");

        log.ssml = ssml.body;
        std::smatch m;
        // The matches point into log.ssml, so it must not change until the groups have been
        // copied.
        if (!std::regex_match(log.ssml, m, ssml_form)) {
            problem("SSML is invalid");
            return;
        }
        log.voice = m[1];
        log.pitch = m[2];
        log.rate = m[3];
        log.volume = m[4];
        if (!std::regex_match(log.voice, long_voice_form))
            problem("voice is not a long name");
        if (!std::regex_match(log.pitch, hertz_form))
            problem("malformed pitch");
        if (!std::regex_match(log.rate, percent_form))
            problem("malformed rate");
        if (!std::regex_match(log.volume, percent_form))
            problem("malformed volume");
        // If the text cannot be unescaped, log.text stays empty and the reason becomes a problem.
        std::string text_problem;
        if (auto text = unescape_content(m[5], text_problem))
            log.text = *text;
        else
            problem(text_problem);
    }

    // Sends the first `bytes` bytes of `audio` in chunks, with one metadata message after the
    // first. Errors come back through the caller's `ec`.
    template <class Stream>
    asio::awaitable<void> send_audio(websocket::stream<Stream>& ws, std::size_t index, const std::string& request_id,
                                    const std::string& audio, std::size_t bytes, beast::error_code& ec)
    {
        // With this token a failed operation sets `ec` and does not throw, which is why the loop
        // tests it.
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        std::string stream_id = random_hex(true);
        ws.binary(true);
        for (std::size_t sent = 0; sent < bytes && !ec;) {
            // The last chunk may be shorter: 10 bytes in chunks of 4 go as 4, 4 and 2. The chunk
            // size must be above zero, or `sent` would not move.
            std::size_t n = std::min(options.audio_chunk_bytes, bytes - sent);
            // Set again in each round, because the metadata message below switches the stream to
            // text.
            ws.binary(true);
            // The frame is a temporary, which lives until the whole co_await expression is done,
            // so the buffer stays valid during the write.
            co_await ws.async_write(asio::buffer(audio_frame(request_id, stream_id, std::string_view(audio).substr(sent, n), false)), token);
            sent += n;
            update(index, [&](VoiceConnectionLog& l) { l.audio_bytes_sent = sent; });
            // `sent` equals `n` after the first chunk alone; later `sent` also includes the
            // earlier chunks.
            if (sent == n && !ec) {  // metadata after the first chunk, headers in the other order
                ws.text(true);
                co_await ws.async_write(
                    asio::buffer(text_frame(request_id, "audio.metadata",
                                           R"({"Metadata":[{"Type":"SentenceBoundary","Data":{"Offset":1000000,)"
                                           R"("Duration":8750000,"text":{"Text":"Hello","Length":5,)"
                                           R"("BoundaryType":"SentenceBoundary"}}}]})",
                                           true)),
                    token);
            }
        }
    }

    // Runs one upgraded connection: reads two messages, logs and checks them, plays the behaviour,
    // then reads until the client closes or an error comes. It returns early where there is
    // nothing more to send.
    template <class Stream>
    asio::awaitable<void> converse(websocket::stream<Stream>& ws, std::size_t index, VoiceBehaviour behaviour)
    {
        beast::error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        beast::flat_buffer buffer;
        std::vector<std::string> messages;
        while (messages.size() < 2) {
            // async_read appends to the buffer, so without this the second message would begin
            // with the first.
            buffer.clear();
            co_await ws.async_read(buffer, token);
            if (ec)
                break;
            messages.push_back(beast::buffers_to_string(buffer.data()));
            if (messages.size() == 1)
                update(index, [](VoiceConnectionLog& l) { l.first_message_at = std::chrono::steady_clock::now(); });
            if (messages.size() == 2)
                update(index, [](VoiceConnectionLog& l) { l.text_received_at = std::chrono::steady_clock::now(); });
            // The prefix becomes part of the first header's name, so a binary message fails the
            // header checks and the log shows why.
            if (!ws.got_text())
                messages.back().insert(0, "(binary) ");
        }
        if (messages.empty() && ec) {
            // Opened ahead and never needed: a client may do that; it should still close politely.
            const bool polite = ec == websocket::error::closed && ws.reason().code == websocket::close_code::normal;
            update(index, [&](VoiceConnectionLog& l) {
                l.unused = true;
                l.client_closed = polite;
            });
            co_return;
        }
        VoiceConnectionLog snapshot;
        // The checks run on the log entry under the lock; the copy lets the rest of the
        // conversation read the results without it.
        update(index, [&](VoiceConnectionLog& l) {
            l.messages = messages;
            check_messages(l);
            snapshot = l;
        });
        // Here one message came before the connection ended. It is logged with the problem of the
        // wrong count, and nobody is left to answer.
        if (ec)
            co_return;

        // The coroutine reaches its captures through the lambda object, so it has to be awaited
        // while `close_with` is alive.
        auto close_with = [&](websocket::close_code code, std::string reason) -> asio::awaitable<void> {
            // A WebSocket control frame holds at most 125 bytes, two of which are the close code.
            if (reason.size() > 123)
                reason.resize(123);
            co_await ws.async_close(websocket::close_reason(code, reason), token);
        };
        std::string voice = short_voice_name(snapshot.voice);
        // A faulty request is closed here whatever the behaviour, so a script cannot hide a
        // client's mistake.
        if (!snapshot.problems.empty()) {
            co_await close_with(websocket::close_code::bad_payload, snapshot.problems.front());
            co_return;
        }
        // An unknown voice is treated exactly like the scripted rejection.
        if (behaviour == VoiceBehaviour::reject_voice ||
            std::find(known_voices.begin(), known_voices.end(), voice) == known_voices.end()) {
            co_await close_with(websocket::close_code::bad_payload, "Unsupported voice " + voice + ".");
            co_return;
        }

        // Like the service, nothing speakable ("", "......") gives no audio.
        if (std::none_of(snapshot.text.begin(), snapshot.text.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            behaviour = VoiceBehaviour::no_audio;

        // By now a text without letters or digits has turned the scripted behaviour into no_audio,
        // whichever it was.
        const std::string& id = snapshot.request_id;
        ws.text(true);
        co_await ws.async_write(asio::buffer(text_frame(id, "turn.start",
                                                       R"({"context":{"serviceTag":")" + random_hex(false) + "\"}}")),
                                token);
        if (ec)
            co_return;
        if (behaviour == VoiceBehaviour::malformed_frame) {
            // Four bytes follow the length, so a client has to compare the claimed length with the
            // size of the frame.
            ws.binary(true);
            const char frame[] = {0x01, 0x00, 'P', 'a', 't', 'h'};  // claims 256 header bytes
            co_await ws.async_write(asio::buffer(frame, sizeof frame), token);
        } else if (behaviour == VoiceBehaviour::endless_audio) {
            const std::string stream_id = random_hex(true);
            const std::string_view chunk = std::string_view(options.audio).substr(0, options.audio_chunk_bytes);
            // The frame is built once and sent over and over, so `sent` counts repeats of the same
            // chunk.
            const std::string frame = audio_frame(id, stream_id, chunk, false);
            ws.binary(true);
            // Ends when a write fails, as when the client goes away.
            for (std::size_t sent = 0; !ec; sent += chunk.size()) {
                co_await ws.async_write(asio::buffer(frame), token);
                update(index, [&](VoiceConnectionLog& l) { l.audio_bytes_sent = sent + chunk.size(); });
            }
        } else if (behaviour == VoiceBehaviour::endless_metadata) {
            // The pause keeps the endless stream to about one message per 20 ms. The timer has its
            // own error code, so `ec` tells of the connection alone.
            asio::steady_timer pause(co_await asio::this_coro::executor);
            ws.text(true);
            while (!ec) {
                co_await ws.async_write(asio::buffer(text_frame(id, "audio.metadata", R"({"Metadata":[]})")), token);
                pause.expires_after(std::chrono::milliseconds(20));
                beast::error_code ignored;
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
        } else if (behaviour == VoiceBehaviour::huge_text_frame) {
            ws.text(true);
            // 8 << 20 is 8388608 spaces in one message. No turn.end follows it.
            co_await ws.async_write(asio::buffer(text_frame(id, "audio.metadata", std::string(8 << 20, ' '))), token);
        } else if (behaviour != VoiceBehaviour::no_audio) {
            // Reached by speak, never_end and the two halfway behaviours. With no_audio,
            // turn.start is followed directly by turn.end.
            co_await ws.async_write(
                asio::buffer(text_frame(id, "response",
                                       R"({"context":{"serviceTag":")" + random_hex(false) +
                                           R"("},"audio":{"type":"inline","streamId":")" + random_hex(true) + "\"}}")),
                token);
            const std::string spoken = options.audio_for_text ? options.audio_for_text(snapshot.text) : options.audio;
            // Half is rounded down: of 1001 bytes, 500 are sent.
            bool halfway = behaviour == VoiceBehaviour::close_halfway || behaviour == VoiceBehaviour::drop_halfway;
            co_await send_audio(ws, index, id, spoken, halfway ? spoken.size() / 2 : spoken.size(), ec);
            if (ec)
                co_return;
            if (behaviour == VoiceBehaviour::close_halfway) {
                // An orderly close with the normal code but without turn.end, so the client has to
                // notice the missing end by itself.
                co_await ws.async_close(websocket::close_code::normal, token);
                co_return;
            }
            if (behaviour == VoiceBehaviour::drop_halfway) {
                // Ends the TCP connection without a WebSocket close frame. The `ec` overload keeps
                // a failing shutdown from throwing.
                beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
                beast::get_lowest_layer(ws).close();
                co_return;
            }
            // An empty frame without a Content-Type marks the end of the audio.
            ws.binary(true);
            co_await ws.async_write(asio::buffer(audio_frame(id, random_hex(true), "", true)), token);
        }
        // A malformed frame is still followed by turn.end. The endless behaviours arrive here with
        // `ec` set, since an error is what ends their loops.
        const bool ends = behaviour != VoiceBehaviour::never_end && behaviour != VoiceBehaviour::huge_text_frame;
        if (!ec && ends) {
            ws.text(true);
            co_await ws.async_write(asio::buffer(text_frame(id, "turn.end", "{}")), token);
            update(index, [](VoiceConnectionLog& l) { l.turn_end_sent = std::chrono::steady_clock::now(); });
        }
        // Wait for the client to close (or, never_end, to give up).
        while (!ec) {
            buffer.clear();
            // Beast handles pings and close frames while a read is running, so reading on is what
            // completes the client's close.
            co_await ws.async_read(buffer, token);
        }
        // `closed` means that the closing handshake was completed; with another close code,
        // client_closed stays false.
        if (ec == websocket::error::closed && ws.reason().code == websocket::close_code::normal)
            update(index, [](VoiceConnectionLog& l) { l.client_closed = true; });
    }

    // Handles the one HTTP request of a connection, over plain TCP or TLS. The order matters:
    // control requests are taken out before a behaviour is drawn, and the checks are logged before
    // a refusal or an upgrade.
    template <class Stream>
    asio::awaitable<void> serve(Stream stream, std::size_t index)
    {
        beast::error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        // One 30-second limit covers reading the request and writing a plain HTTP answer, since it
        // is not renewed in between.
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        co_await http::async_read(stream, buffer, req, token);
        if (ec)
            co_return;
        // Control requests share the clients' port and are told apart by the start of the target.
        // They return before take_behaviour, so they use up no script entry.
        if (options.control && to_string(req.target()).starts_with(control_prefix)) {
            // Flagged before the handler runs, so that a log requested by this very request leaves
            // it out.
            update(index, [](VoiceConnectionLog& l) { l.control = true; });
            // Called without the lock, because the handler may call back into members that take
            // it. It runs on the server's thread, so other connections stand still until it
            // returns.
            ControlReply reply = options.control({to_string(req.method_string()), to_string(req.target()), req.body()});
            http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
            res.set(http::field::content_type, "application/json");
            res.set(http::field::connection, "close");
            res.body() = std::move(reply.body);
            // Sets the Content-Length from the body, so it must come after the body is in place.
            res.prepare_payload();
            co_await http::async_write(stream, res, token);
            co_return;
        }
        const VoiceBehaviour behaviour = take_behaviour();

        std::string refusal;
        // Taken before update(), which holds the mutex that fake_now_s needs. The same moment
        // serves the token check and the Date header.
        const std::int64_t now = fake_now_s();
        update(index, [&](VoiceConnectionLog& l) { refusal = check_upgrade(req, l, now); });
        http::status status = http::status::forbidden;
        // A scripted 403 replaces whatever reason the checks found.
        if (behaviour == VoiceBehaviour::refuse || behaviour == VoiceBehaviour::refuse_without_date)
            refusal = "refused as scripted";
        // The other scripted statuses apply to requests that passed the checks; a faulty one still
        // gets 403 with its own reason.
        if (auto scripted = scripted_refusal(behaviour); scripted && refusal.empty()) {
            status = *scripted;
            refusal = "refused as scripted";
        }
        // A request that passes the checks but is not a WebSocket upgrade is also answered here,
        // with 403 and an empty body.
        if (!refusal.empty() || !websocket::is_upgrade(req)) {
            http::response<http::string_body> res{status, req.version()};
            if (status == http::status::too_many_requests)
                res.set(http::field::retry_after, "1");
            // The date comes from the shifted clock, so a client can learn from a refusal how far
            // its own clock is off.
            if (behaviour != VoiceBehaviour::refuse_without_date)
                res.set(http::field::date, http_date(now));
            res.set(http::field::connection, "close");
            res.body() = refusal;
            res.prepare_payload();
            // Logged before the write, so a client that has read the response finds it already in
            // the log.
            update(index, [&](VoiceConnectionLog& l) {
                l.status = static_cast<int>(status);
                l.refusal = refusal;
            });
            co_await http::async_write(stream, res, token);
            co_return;
        }

        // The WebSocket stream keeps its own timeouts, and the TCP stream's timer must be off or
        // the two would interfere.
        beast::get_lowest_layer(stream).expires_never();
        websocket::stream<Stream> ws(std::move(stream));
        websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        // With the pings off, a client that stays silent is not kept alive, and an idle connection
        // ends in an error after 30 seconds.
        timeouts.idle_timeout = std::chrono::seconds(30);
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        // The request has already been read from the stream, so it is passed in for the handshake.
        co_await ws.async_accept(req, token);
        if (ec)
            co_return;
        update(index, [](VoiceConnectionLog& l) {
            l.status = 101;
            l.upgraded_at = std::chrono::steady_clock::now();
        });
        co_await converse(ws, index, behaviour);
    }

    // Carries one socket from its log entry to `finished`. The entry is opened first, so a
    // connection that fails its handshake or sends no request is logged too.
    asio::awaitable<void> handle(tcp::socket socket)
    {
        const std::size_t index = open_log();
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);  // small frames go out at once, as from a real service
        beast::tcp_stream stream(std::move(socket));
        if (!tls) {
            co_await serve(std::move(stream), index);
        } else {
            beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(stream), *tls);
            beast::error_code ec;
            // Limits the handshake; serve sets a new limit for the request.
            beast::get_lowest_layer(tls_stream).expires_after(std::chrono::seconds(30));
            co_await tls_stream.async_handshake(ssl::stream_base::server,
                                                asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) {
                // Null when the client named no server in its handshake; the log then holds an
                // empty string.
                const char* name = SSL_get_servername(tls_stream.native_handle(), TLSEXT_NAMETYPE_host_name);
                update(index, [&](VoiceConnectionLog& l) { l.server_name = name ? name : ""; });
                co_await serve(std::move(tls_stream), index);
            }
        }
        // serve's early returns and a failed handshake lead here as well, and the update wakes
        // wait_for_finished.
        update(index, [](VoiceConnectionLog& l) { l.finished = true; });
    }

    // Starts each connection as a coroutine of its own, so a slow client does not hold up the next
    // accept. The first accept error ends the loop.
    asio::awaitable<void> accept_loop(tcp::acceptor acceptor)
    {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return;
            asio::co_spawn(io, handle(std::move(socket)), asio::detached);
        }
    }
};

// Does what can fail, loading the certificate and binding the port, before the thread starts, so
// an exception leaves no thread behind.
VoiceStandin::VoiceStandin(VoiceStandinOptions options) : impl_(std::make_shared<Impl>())
{
    impl_->options = std::move(options);
    // Giving a certificate file is what turns TLS on.
    if (!impl_->options.cert_file.empty()) {
        impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        impl_->tls->use_certificate_chain_file(impl_->options.cert_file.string());
        impl_->tls->use_private_key_file(impl_->options.key_file.string(), ssl::context::pem);
    }
    // The socket listens from here on, so a client can connect as soon as the constructor returns.
    // Port 0 lets the system choose one.
    tcp::acceptor acceptor(impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->options.port));
    // Read back before the acceptor is moved into the coroutine; this is the real port even when 0
    // was asked for.
    impl_->port = acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(std::move(acceptor)), asio::detached);
    // The thread holds its own shared_ptr, so the state outlives run().
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

VoiceStandin::~VoiceStandin()
{
    // Makes run() return without waiting for open connections. The join then has to come from
    // another thread, so the object must not be destroyed from inside the control handler.
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t VoiceStandin::port() const
{
    return impl_->port;
}

std::string VoiceStandin::url(std::string_view host) const
{
    return std::string(impl_->tls ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(impl_->port) +
           std::string(service_path);
}

// Replaces what is left of the queue and does not add to it. Connections that have drawn their
// behaviour keep it.
void VoiceStandin::script(std::vector<VoiceBehaviour> behaviours)
{
    std::lock_guard lock(impl_->mutex);
    impl_->scripted.assign(behaviours.begin(), behaviours.end());
}

void VoiceStandin::set_default(VoiceBehaviour behaviour)
{
    std::lock_guard lock(impl_->mutex);
    impl_->default_behaviour = behaviour;
}

// Shifts the time used for the token check and the Date header; the logged steady-clock times are
// unaffected.
void VoiceStandin::set_clock_offset(std::chrono::seconds offset)
{
    std::lock_guard lock(impl_->mutex);
    impl_->clock_offset = offset;
}

// Returns copies in order of arrival, including connections still open. Control requests are left
// out, so positions here can differ from the indexes used inside.
std::vector<VoiceConnectionLog> VoiceStandin::connections() const
{
    std::lock_guard lock(impl_->mutex);
    std::vector<VoiceConnectionLog> clients;
    for (const auto& l : impl_->logs)
        if (!l.control)
            clients.push_back(l);
    return clients;
}

// Counts finished client connections since the start, not since the call. Returns false if the
// timeout passes first.
bool VoiceStandin::wait_for_finished(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(impl_->mutex);
    // The condition is evaluated with the mutex held and again after each update().
    return impl_->changed.wait_for(lock, timeout, [&] {
        std::size_t finished = 0;
        for (const auto& l : impl_->logs)
            finished += l.finished && !l.control ? 1 : 0;
        return finished >= count;
    });
}

// "Microsoft Server Speech Text to Speech Voice (en-US, AriaNeural)" becomes "en-US-AriaNeural"; a
// name of another form comes back unchanged.
std::string short_voice_name(const std::string& long_name)
{
    std::smatch m;
    if (std::regex_match(long_name, m, long_voice_form))
        return m[1].str() + "-" + m[2].str();
    return long_name;
}

}  // namespace standin
