#pragma once
// One complete FLAC file in memory from 16-bit mono samples, the body the
// recognition service takes. No temporary files and no external program.
#include <cstdint>
#include <span>
#include <vector>

namespace audio {

// The phrase waits for this before it is sent. On our 2-core test machine
// level 2 encodes a 20 s phrase at 16 kHz in about 4 ms, level 5 in about
// 6 ms and level 8 in about 11 ms, for only 2 % and 5 % fewer bytes
// (bench/listen_bench.cpp): a few kilobytes are not worth the wait.
inline constexpr unsigned default_flac_compression_level = 2;

// Mono, 16 bits, `sample_rate` as given; STREAMINFO carries the total sample
// count and the MD5 of the audio. Throws std::runtime_error if libFLAC fails.
std::vector<unsigned char> encode_flac(std::span<const int16_t> samples, int sample_rate,
                                       unsigned compression_level = default_flac_compression_level);

}  // namespace audio
