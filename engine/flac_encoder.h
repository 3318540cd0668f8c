#pragma once
// One complete FLAC file in memory from 16-bit mono samples, the body the
// recognition service takes. No temporary files and no external program.
#include <cstdint>
#include <span>
#include <vector>

// Lowest compression level that meets the encoding-time budget for a 20 s
// phrase (see bench/listen_bench.cpp); level 8 is larger by a few percent only.
inline constexpr unsigned default_flac_compression_level = 5;

// Mono, 16 bits, `sample_rate` as given; STREAMINFO carries the total sample
// count and the MD5 of the audio. Throws std::runtime_error if libFLAC fails.
std::vector<unsigned char> encode_flac(std::span<const int16_t> samples, int sample_rate,
                                       unsigned compression_level = default_flac_compression_level);
