/*
 * Turns text into MP3 bytes by piping one command-line tool into another through the shell and
 * reading back the file they leave.
 */
#include "standins/spoken_mp3.h"

#include "standins/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace standin {

std::string spoken_mp3(const std::string& text)
{
    // The text goes through a file: no quoting of it in the shell line.
    TempDir dir("standin-voice");
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // command reads it.
    std::ofstream(dir / "text.txt") << text;
    const std::string command = "espeak-ng --stdout -f '" + (dir / "text.txt").string() +
                                "' | lame --quiet --resample 24 -b 48 --cbr -m m - '" +
                                (dir / "voice.mp3").string() + "'";
    std::string mp3;
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(dir / "voice.mp3", std::ios::binary);
        mp3.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Catches a failed command, a missing file and empty output alike.
    if (mp3.empty())
        throw std::runtime_error("cannot make speech with espeak-ng and lame");
    return mp3;
}

}  // namespace standin
