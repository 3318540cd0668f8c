// The cleaner of text bound for a console or standard-error line: whatever
// the bytes, the line is valid UTF-8 with no C0 control, DEL or C1 control,
// cleaning it again changes nothing, and a cut line is a whole-character
// prefix within its bound. The first input byte sets the bound.
#include "engine/base/network_text.h"
#include "tests/fuzz/fuzz_support.h"

using namespace base;

namespace {

bool has_c1_control(std::string_view s)
{
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t max_bytes = data[0];
    const std::string_view text = as_text(data + 1, size - 1);

    const std::string line = printable_line(text);
    FUZZ_CHECK(is_valid_utf8(line));
    FUZZ_CHECK(is_one_printable_line(line));
    FUZZ_CHECK(!has_c1_control(line));
    FUZZ_CHECK(printable_line(line) == line);
    if (is_valid_utf8(text) && is_one_printable_line(text) && !has_c1_control(text))
        FUZZ_CHECK(line == text);  // nothing to clean: nothing changed

    const std::string cut = printable_line(text, max_bytes);
    FUZZ_CHECK(cut.size() <= max_bytes);
    FUZZ_CHECK(line.starts_with(cut));
    FUZZ_CHECK(is_valid_utf8(cut));
    if (line.size() <= max_bytes)
        FUZZ_CHECK(cut == line);
    else
        FUZZ_CHECK(cut.size() + 3 >= max_bytes);  // less only the character that did not fit
    return 0;
}
