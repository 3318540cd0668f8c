/*
 * Writes the multipart form of a transcription request and reads the JSON that answers it.
 * transcription_request_body lists the parts as views and multipart_form_body checks the boundary
 * and joins them into one string; read_transcription_body tells a reply of the wrong shape from
 * one that holds only blanks.
 */
#include "engine/recognition/transcription_protocol.h"

#include "engine/base/network_text.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace recognition {

using namespace base;

using nlohmann::json;

namespace {

// RFC 2046 allows a few more characters; these need no quoting anywhere.
bool usable_boundary(std::string_view boundary)
{
    // 70 characters is the limit RFC 2046 sets for a boundary.
    if (boundary.empty() || boundary.size() > 70)
        return false;
    for (const char c : boundary)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

}  // namespace

std::string multipart_form_body(std::string_view boundary, std::span<const FormPart> parts)
{
    if (!usable_boundary(boundary))
        throw std::invalid_argument("a form boundary must be 1 to 70 letters, digits, '-' or '_'");
    // An estimate to spare reallocations, not a limit. The closing line adds 6 bytes to the
    // boundary, within the 8. A part's fixed text is at most 78 bytes, so 128 leaves 50 for its
    // name, which is not counted; a longer name only makes the string grow.
    std::size_t size = boundary.size() + 8;
    for (const FormPart& part : parts) {
        // A reader splits the body at the boundary, so one inside a part could end that part
        // early.
        if (part.content.find(boundary) != std::string_view::npos)
            throw std::invalid_argument("the form boundary occurs in the part " + std::string(part.name));
        size += boundary.size() + part.content.size() + part.filename.size() + part.content_type.size() + 128;
    }
    std::string body;
    body.reserve(size);
    for (const FormPart& part : parts) {
        body.append("--").append(boundary).append("\r\n");
        body.append("Content-Disposition: form-data; name=\"").append(part.name).append("\"");
        if (!part.filename.empty())
            body.append("; filename=\"").append(part.filename).append("\"");
        body.append("\r\n");
        if (!part.content_type.empty())
            body.append("Content-Type: ").append(part.content_type).append("\r\n");
        // The empty line ends the part's headers. The line break after the content belongs to the
        // next delimiter, so binary audio arrives with no byte added.
        body.append("\r\n").append(part.content).append("\r\n");
    }
    // The two dashes after the boundary mark the end of the form; with no parts this line is the
    // whole body.
    body.append("--").append(boundary).append("--\r\n");
    return body;
}

std::string transcription_request_body(std::string_view boundary, std::span<const unsigned char> flac,
                                       std::string_view model)
{
    // The parts only view `flac` and `model`; the bytes are first copied when the body is joined,
    // before this returns.
    const FormPart parts[] = {
        {"file", {reinterpret_cast<const char*>(flac.data()), flac.size()}, "phrase.flac", "audio/flac"},
        {"model", model, {}, {}},
        {"response_format", "json", {}, {}},
    };
    return multipart_form_body(boundary, parts);
}

TranscriptionReading read_transcription_body(std::string_view body)
{
    const json j = json::parse(body, nullptr, false);
    if (!j.is_object())
        return {TranscriptionReading::Kind::malformed, {}};
    const auto text = j.find("text");
    if (text == j.end() || !text->is_string())
        return {TranscriptionReading::Kind::malformed, {}};
    // `trimmed` views the string inside `j`: get_ref makes no temporary that would leave it
    // dangling, and the text is copied out before `j` goes.
    const std::string_view trimmed = trim_blanks(text->get_ref<const std::string&>());
    // Text of blanks alone is silence, an answer and not a failure, so the next recognizer is not
    // asked; " hi " is heard as "hi".
    if (trimmed.empty())
        return {TranscriptionReading::Kind::nothing_heard, {}};
    return {TranscriptionReading::Kind::heard, std::string(trimmed)};
}

}  // namespace recognition
