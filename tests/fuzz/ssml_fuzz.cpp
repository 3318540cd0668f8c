// The SSML document read aloud. Input lines: voice, rate, pitch, volume,
// then the text (the rest, newlines and all). Whatever the text holds, the
// document is well-formed XML and its content reads back as the text.
#include "engine/voice/voice_request.h"
#include "tests/fuzz/fuzz_support.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace voice;

namespace {

bool is_allowed_character(char c)
{
    auto code = static_cast<unsigned char>(c);
    return code >= 0x20 || c == '\t' || c == '\n' || c == '\r';
}

// The entity at `at` (which holds '&'), or empty when it is not one of ours.
std::string_view entity_at(std::string_view s, std::size_t at)
{
    for (std::string_view entity : {"&amp;", "&lt;", "&gt;", "&apos;", "&quot;"})
        if (s.substr(at, entity.size()) == entity)
            return entity;
    return {};
}

// Character data with its entities decoded; nullopt when it holds a raw '<'
// or '>', a bare '&', or a character XML does not allow.
std::optional<std::string> decoded_text(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '<' || c == '>' || !is_allowed_character(c))
            return std::nullopt;
        if (c != '&') {
            out += c;
            ++i;
            continue;
        }
        const std::string_view entity = entity_at(s, i);
        if (entity.empty())
            return std::nullopt;
        out += entity == "&amp;" ? '&' : entity == "&lt;" ? '<' : entity == "&gt;" ? '>' : entity == "&apos;" ? '\'' : '"';
        i += entity.size();
    }
    return out;
}

// A small checker for the shape the document has: elements with quoted
// attributes, nested properly, and character data between them. Returns the
// character data of the innermost element (the text read aloud).
std::optional<std::string> well_formed_content(std::string_view doc)
{
    std::vector<std::string_view> open;
    std::string innermost;
    std::size_t i = 0;
    while (i < doc.size()) {
        if (doc[i] != '<') {
            const std::size_t next = doc.find('<', i);
            const auto text = decoded_text(doc.substr(i, next - i));
            if (!text || open.empty())
                return std::nullopt;
            innermost += *text;
            i = next == std::string_view::npos ? doc.size() : next;
            continue;
        }
        const bool closing = doc.substr(i, 2) == "</";
        std::size_t p = i + (closing ? 2 : 1);
        const std::size_t name_end = doc.find_first_of(" />", p);
        if (name_end == std::string_view::npos || name_end == p)
            return std::nullopt;
        const std::string_view name = doc.substr(p, name_end - p);
        p = name_end;
        if (closing) {
            if (open.empty() || open.back() != name || doc.substr(p, 1) != ">")
                return std::nullopt;
            open.pop_back();
            i = p + 1;
            continue;
        }
        while (p < doc.size() && doc[p] == ' ') {  // attributes: name='value'
            const std::size_t equals = doc.find('=', p);
            if (equals == std::string_view::npos || equals == p + 1 || equals + 1 >= doc.size())
                return std::nullopt;
            const char quote = doc[equals + 1];
            if (quote != '\'' && quote != '"')
                return std::nullopt;
            const std::size_t close = doc.find(quote, equals + 2);
            if (close == std::string_view::npos || !decoded_text(doc.substr(equals + 2, close - equals - 2)))
                return std::nullopt;
            p = close + 1;
        }
        if (doc.substr(p, 1) != ">")
            return std::nullopt;
        open.push_back(name);
        i = p + 1;
    }
    if (!open.empty())
        return std::nullopt;
    return innermost;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input = as_text(data, size);
    std::string_view fields[4];
    for (auto& field : fields) {
        const std::size_t newline = input.find('\n');
        field = input.substr(0, newline);
        input = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    }
    const std::string_view text = input;

    // The two helpers on their own.
    const std::string cleaned = voice::without_control_characters(text);
    FUZZ_CHECK(cleaned.size() == text.size());
    for (char c : cleaned)
        FUZZ_CHECK(is_allowed_character(c));
    const auto unescaped = decoded_text(voice::xml_escaped(cleaned));
    FUZZ_CHECK(unescaped && *unescaped == cleaned);

    std::string document;
    try {
        document = voice::ssml_document(fields[0], fields[1], fields[2], fields[3], text);
    } catch (const std::invalid_argument& e) {
        FUZZ_CHECK(!voice::is_valid_rate_or_volume(fields[1]) || !voice::is_valid_pitch(fields[2]) ||
                   !voice::is_valid_rate_or_volume(fields[3]));
        FUZZ_CHECK(is_one_printable_line(e.what()));
        return 0;
    }
    const auto content = well_formed_content(document);
    if (!content)
        std::fprintf(stderr, "not well-formed: %s\n", document.c_str());
    FUZZ_CHECK(content.has_value());
    FUZZ_CHECK(*content == cleaned);
    return 0;
}
