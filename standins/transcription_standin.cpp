/*
 * Judges transcription uploads and builds the replies they get. The constructor hands
 * ScriptedServer a checker, a builder of named replies and a default reply with empty text. The
 * checker splits the body into form parts, then tests the method, path, key, model and audio,
 * collecting violations as text so that one request can report several. FLAC audio is decoded to
 * its end by libFLAC, whose callbacks share one record of the reading, while WAV gets a look at
 * its first twelve bytes.
 */
#include "standins/transcription_standin.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <regex>

namespace standin {

using nlohmann::json;

namespace {

// The part's headers: Content-Disposition gives its name (and a file's
// name), Content-Type its type; others are allowed and ignored.
void read_part_headers(std::string_view headers, ReceivedFormPart& part, std::vector<std::string>& problems)
{
    // The whole value must match, with name before filename: form-data; name="file";
    // filename="a.flac" gives "file" in group 1 and "a.flac" in group 2.
    static const std::regex disposition(R"re(form-data; *name="([^"]*)"(?:; *filename="([^"]*)")?)re");
    bool disposed = false;
    while (!headers.empty()) {
        // The caller cuts the headers before their blank line, so the last line has no CRLF; `end`
        // is then npos, the line takes the rest, and emptying `headers` ends the loop.
        const std::size_t end = headers.find("\r\n");
        const std::string_view line = headers.substr(0, end);
        headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            problems.push_back("a part's header line \"" + std::string(line) + "\" has no name and colon");
            continue;
        }
        std::string name(line.substr(0, colon));
        // Header names are case-insensitive. The unsigned char parameter matters because tolower
        // is undefined for negative values.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value(line.substr(colon + 1));
        // For a value of spaces alone the search gives npos, and erase then removes the whole
        // value.
        value.erase(0, value.find_first_not_of(' '));
        if (name == "content-disposition") {
            std::smatch m;
            // A repeated Content-Disposition is reported, and the name from the first one stays.
            if (disposed || !std::regex_match(value, m, disposition) || m[1].length() == 0) {
                problems.push_back("a part's Content-Disposition is not one form-data with a name: \"" + value + "\"");
                continue;
            }
            disposed = true;
            part.name = m[1];
            // Keeps filename="" (set but empty) apart from no filename at all (nullopt).
            if (m[2].matched)
                part.filename = m[2];
        } else if (name == "content-type") {
            part.content_type = value;
        }
    }
    // A malformed Content-Disposition leaves this false too, so such a part yields two problems.
    if (!disposed)
        problems.push_back("a part has no Content-Disposition naming it");
}

// What the libFLAC callbacks share through their client pointer during one decode. Here
// `declared_samples` without a value means that no STREAMINFO was seen, which is not the same as a
// declared count of 0.
struct FlacReading {
    std::string_view data;
    std::size_t at = 0;
    std::optional<std::uint64_t> declared_samples;  // STREAMINFO's count, once read (0: unknown)
    std::uint64_t samples = 0;
    std::optional<std::string> error;
};

// Feeds the decoder from memory: copies at most the requested bytes, moves `at` past them and
// reports the real number back through `bytes`.
FLAC__StreamDecoderReadStatus read_flac(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* client)
{
    auto& r = *static_cast<FlacReading*>(client);
    const std::size_t n = std::min(*bytes, r.data.size() - r.at);
    std::memcpy(buffer, r.data.data() + r.at, n);
    r.at += n;
    *bytes = n;
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus count_samples(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                             const FLAC__int32* const[], void* client)
{
    // A block size counts samples per channel, as STREAMINFO's total does, so the two can be
    // compared without regard to the channel count.
    static_cast<FlacReading*>(client)->samples += frame->header.blocksize;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void read_stream_info(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client)
{
    // The metadata is a union, so its stream_info member may be read for this type alone.
    if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO)
        static_cast<FlacReading*>(client)->declared_samples = metadata->data.stream_info.total_samples;
}

void note_flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* client)
{
    auto& r = *static_cast<FlacReading*>(client);
    // The first error is kept, since later ones are often just the decoder looking for its place
    // again.
    if (!r.error)
        r.error = FLAC__StreamDecoderErrorStatusString[status];
}

// The text after the last dot in lower case: "talk.v2.FLAC" gives "flac", while a name without a
// dot, or ending in one, gives "".
std::string lower_extension(const std::string& filename)
{
    const std::size_t dot = filename.rfind('.');
    std::string extension = dot == std::string::npos ? "" : filename.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return extension;
}

}  // namespace

// Walks from delimiter to delimiter; at the top of each round `at` is the first byte of a part. On
// a fault the parts read so far are still returned, so a caller learns of the fault from
// `problems` and not from the result.
std::vector<ReceivedFormPart> read_form_parts(std::string_view content_type, std::string_view body,
                                              std::vector<std::string>& problems)
{
    // The boundary: 1 to 70 characters, quoted or as a token (RFC 2046).
    static const std::regex form_type(R"re(multipart/form-data; *boundary=(?:"([^"]{1,70})"|([^";, ]{1,70})))re",
                                      std::regex::icase);
    // The matches point into `content_type` and are copied out below.
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(content_type.begin(), content_type.end(), m, form_type)) {
        problems.push_back("Content-Type is \"" + std::string(content_type) +
                           "\", not multipart/form-data with a boundary");
        return {};
    }
    // Group 1 holds a quoted boundary, group 2 a bare token.
    const std::string delimiter = "--" + (m[1].matched ? m[1].str() : m[2].str());
    if (!body.starts_with(delimiter + "\r\n")) {
        problems.push_back("the body does not start with the boundary's delimiter and CRLF");
        return {};
    }
    std::vector<ReceivedFormPart> parts;
    // The CRLF before a delimiter belongs to the delimiter, so it must not end up in the part's
    // content.
    const std::string next_delimiter = "\r\n" + delimiter;
    // For boundary "B" the delimiter is "--B", so the first part starts at 3 + 2 = 5.
    std::size_t at = delimiter.size() + 2;
    while (true) {
        // This finds a prefix: with boundary "B", the text CRLF "--Bx" inside a part also stops
        // here, and is then reported below as a delimiter without its CRLF.
        const std::size_t end = body.find(next_delimiter, at);
        if (end == std::string_view::npos) {
            problems.push_back("a part is not ended by the boundary's delimiter");
            return parts;
        }
        const std::string_view whole = body.substr(at, end - at);
        ReceivedFormPart part;
        // The headers end at a blank line; a part without headers starts with it.
        const std::size_t blank = whole.starts_with("\r\n") ? 0 : whole.find("\r\n\r\n");
        if (blank == std::string_view::npos) {
            problems.push_back("a part has no blank line after its headers");
        } else {
            // When the part starts with its blank line the headers are empty, which
            // read_part_headers reports as a part without a name.
            read_part_headers(whole.substr(0, blank), part, problems);
            // A blank line at the start is one CRLF to skip; after headers it is the last header's
            // CRLF plus its own, four bytes.
            part.content = whole.substr(blank == 0 ? 2 : blank + 4);
        }
        // A faulty part is kept too; its name may be empty, and the request check passes over such
        // parts.
        parts.push_back(std::move(part));
        at = end + next_delimiter.size();
        const std::string_view rest = body.substr(at);
        // The one valid ending is tested first, so the next test catches closing delimiters with a
        // missing CRLF or with text after them.
        if (rest == "--\r\n")
            return parts;
        if (rest.starts_with("--")) {
            problems.push_back("the closing delimiter is not followed by exactly CRLF and the body's end");
            return parts;
        }
        if (!rest.starts_with("\r\n")) {
            problems.push_back("a delimiter is not followed by CRLF");
            return parts;
        }
        at += 2;
    }
}

// Decodes the whole stream first and judges afterwards, going from the broadest fault to the
// narrowest, so that the message names the cause and not a consequence.
std::optional<std::string> flac_problem(std::string_view audio)
{
    std::unique_ptr<FLAC__StreamDecoder, decltype(&FLAC__stream_decoder_delete)> decoder(FLAC__stream_decoder_new(),
                                                                                          FLAC__stream_decoder_delete);
    if (!decoder)
        return "libFLAC cannot make a decoder";
    FlacReading reading;
    reading.data = audio;
    // Checking is off by default and has to be turned on before the decoder is initialised.
    FLAC__stream_decoder_set_md5_checking(decoder.get(), true);
    // The four null callbacks are seek, tell, length and eof, which a front-to-back read does
    // without. `reading` must outlive the decoding, as libFLAC keeps its address.
    if (FLAC__stream_decoder_init_stream(decoder.get(), read_flac, nullptr, nullptr, nullptr, nullptr, count_samples,
                                         read_stream_info, note_flac_error,
                                         &reading) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return "libFLAC cannot start decoding";
    const bool decoded = FLAC__stream_decoder_process_until_end_of_stream(decoder.get());
    // Must be read before finish, which resets the decoder's state.
    const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder.get());
    const bool md5_matches = FLAC__stream_decoder_finish(decoder.get());
    // Tested first because the decoder can recover from an error and still reach the end of the
    // stream.
    if (reading.error)
        return "the FLAC does not decode: " + *reading.error;
    if (!reading.declared_samples)
        return "the file is not FLAC: no fLaC marker and STREAMINFO";
    if (!decoded || state != FLAC__STREAM_DECODER_END_OF_STREAM)
        return state == FLAC__STREAM_DECODER_END_OF_STREAM
                   ? std::string("the FLAC ends before its first frame")
                   : std::string("the FLAC does not decode: ") + FLAC__StreamDecoderStateString[state];
    // A declared count of 0 means unknown and is not compared. With 48000 declared and eight
    // blocks of 4096 decoded, the message says 32768 of 48000.
    if (*reading.declared_samples != 0 && reading.samples != *reading.declared_samples)
        return "the FLAC ends after " + std::to_string(reading.samples) + " of its " +
               std::to_string(*reading.declared_samples) + " samples";
    if (!md5_matches)
        return "the FLAC's samples do not match its MD5 signature";
    // Reached with no samples when the declared count is 0; a non-zero count has already failed
    // the comparison above.
    if (reading.samples == 0)
        return "the FLAC holds no samples";
    return std::nullopt;
}

std::vector<std::string> check_transcription_request(const RecordedRequest& request, const std::string& key,
                                                     const std::string& model, const std::string& path)
{
    std::vector<std::string> found;
    if (request.method != "POST")
        found.push_back("method is " + request.method + ", not POST");
    if (request.path != path)
        found.push_back("path is " + request.path + ", not " + path);
    // The count rules out a repeated header, which comparing one value might not reveal.
    if (request.header_count("Authorization") != 1 || request.header("Authorization") != "Bearer " + key)
        found.push_back("Authorization is not exactly \"Bearer \" and the key");
    if (request.header_count("Content-Type") != 1)
        found.push_back("Content-Type is not given exactly once");

    // Adds its own problems to `found`. A bad Content-Type gives no parts, so the missing model
    // and file fields are then reported as well.
    const std::vector<ReceivedFormPart> parts = read_form_parts(request.header("Content-Type"), request.body, found);
    // The form fields the service documents; each at most once.
    static const std::vector<std::string> known = {"file", "model", "response_format", "language", "prompt",
                                                   "temperature"};
    // Holds pointers into `parts`, which is const and so does not move its elements while they are
    // used.
    std::map<std::string, const ReceivedFormPart*> fields;
    for (const ReceivedFormPart& part : parts) {
        if (part.name.empty())
            continue;  // already a problem
        // emplace leaves an existing entry alone, so after a duplicate the first part is the one
        // checked below.
        if (std::find(known.begin(), known.end(), part.name) == known.end())
            found.push_back("unknown form field \"" + part.name + "\"");
        else if (!fields.emplace(part.name, &part).second)
            found.push_back("form field \"" + part.name + "\" is sent twice");
    }
    // Each lookup comes after a contains test, because operator[] would insert a null pointer for
    // a missing field.
    if (!fields.contains("model"))
        found.push_back("no model field");
    else if (fields["model"]->content != model)
        found.push_back("model is \"" + fields["model"]->content + "\", not " + model);
    if (fields.contains("response_format") && fields["response_format"]->content != "json")
        found.push_back("response_format is \"" + fields["response_format"]->content + "\", not json");

    if (!fields.contains("file")) {
        found.push_back("no file field");
        return found;
    }
    const ReceivedFormPart& file = *fields["file"];
    if (!file.filename || file.filename->empty()) {
        found.push_back("the file field has no filename, whose extension names the format");
        return found;
    }
    // The filename's extension chooses the check; the part's Content-Type is not consulted.
    const std::string format = lower_extension(*file.filename);
    if (format == "flac") {
        if (auto problem = flac_problem(file.content))
            found.push_back(std::move(*problem));
    } else if (format == "wav") {
        // The size test must come first, since substr(8, 4) throws on fewer than 8 bytes. Bytes 4
        // to 7, the RIFF size, are not checked.
        if (file.content.size() < 12 || !file.content.starts_with("RIFF") || file.content.substr(8, 4) != "WAVE")
            found.push_back("the .wav file is not RIFF WAVE");
    } else {
        found.push_back("the file \"" + *file.filename + "\" is neither .flac nor .wav");
    }
    return found;
}

// The base is initialised before path_, so the checker has its own copies of the key, model and
// path by the time `path` is moved from.
TranscriptionStandin::TranscriptionStandin(std::string key, std::optional<TlsFiles> tls, std::string path,
                                           std::string model)
    : ScriptedServer(ServiceRules{[key, model, path](const RecordedRequest& r) {
                                      return check_transcription_request(r, key, model, path);
                                  },
                                  &TranscriptionStandin::named, text("")},
                     std::move(tls)),
      path_(std::move(path))
{
}

// Parses the recorded bodies anew on each call. There is one entry per request, in the order of
// requests(), and it is empty where no part could be read.
std::vector<std::vector<ReceivedFormPart>> TranscriptionStandin::request_parts() const
{
    std::vector<std::vector<ReceivedFormPart>> all;
    for (const RecordedRequest& r : requests()) {
        std::vector<std::string> ignored;
        all.push_back(read_form_parts(r.header("Content-Type"), r.body, ignored));
    }
    return all;
}

ScriptedReply TranscriptionStandin::text(const std::string& text)
{
    ScriptedReply r;
    // dump throws if the text is not valid UTF-8.
    r.body = json{{"text", text}, {"x_groq", {{"id", "req_standin"}}}}.dump();
    return r;
}

ScriptedReply TranscriptionStandin::error(int status, const std::string& message, const std::string& type,
                                          const std::string& code)
{
    json error = {{"message", message}, {"type", type}};
    // Without a code the member is left out, not sent as an empty string.
    if (!code.empty())
        error["code"] = code;
    ScriptedReply r;
    r.status = status;
    r.body = json{{"error", error}}.dump();
    return r;
}

ScriptedReply TranscriptionStandin::invalid_key()
{
    return error(401, "Invalid API Key", "invalid_request_error", "invalid_api_key");
}

ScriptedReply TranscriptionStandin::rate_limited(int retry_after_s)
{
    // The wait is given twice and must agree: 7 gives "Please try again in 7s." and a retry-after
    // header of 7.
    ScriptedReply r = error(429,
                            "Rate limit reached for model `whisper-large-v3-turbo` on audio seconds per hour (ASH). "
                            "Please try again in " + std::to_string(retry_after_s) + "s.",
                            "audio_seconds", "rate_limit_exceeded");
    r.headers.emplace_back("retry-after", std::to_string(retry_after_s));
    return r;
}

ScriptedReply TranscriptionStandin::server_error(int status)
{
    return error(status, "Internal Server Error", "internal_server_error");
}

// Maps a script's "make" to a builder; an unknown or absent name gives nullopt. The value() calls
// supply defaults for missing members, but throw when a member has the wrong type or the recipe is
// not an object.
std::optional<ScriptedReply> TranscriptionStandin::named(const json& recipe)
{
    const std::string make = recipe.value("make", "");
    if (make == "text")
        return text(recipe.value("text", ""));
    if (make == "error")
        return error(recipe.value("status", 400), recipe.value("message", ""), recipe.value("type", ""),
                     recipe.value("code", ""));
    if (make == "invalid_key")
        return invalid_key();
    if (make == "rate_limited")
        return rate_limited(recipe.value("retry_after_s", 1));
    if (make == "server_error")
        return server_error(recipe.value("status", 500));
    if (make == "stall")
        return stall();
    return std::nullopt;
}

}  // namespace standin
