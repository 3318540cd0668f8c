/*
 * Checks encode_flac by running its bytes through libFLAC's stream decoder and comparing the
 * result with the samples that went in. decode() hands the callbacks one in-memory Source:
 * read_bytes feeds the stream from it, while on_metadata, write_frame and on_error record what
 * they see in its Decoded. The tests vary length, rate and compression level, try full-scale
 * samples, read the header bytes directly, and expect an exception for rates the format cannot
 * hold.
 */
#include "engine/audio/flac_encoder.h"

#include <FLAC/stream_decoder.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

using namespace audio;

namespace {

// What libFLAC's own decoder makes of an in-memory file.
struct Decoded {
    bool ok = false;        // decoded to the end, MD5 verified
    unsigned sample_rate = 0, channels = 0, bits = 0;
    uint64_t total_samples = 0;
    std::vector<unsigned char> md5;
    std::vector<int16_t> samples;
};

// Client data for the callbacks. It owns nothing, so the bytes and the Decoded must outlive the
// decoder run.
struct Source {
    const std::vector<unsigned char>* bytes;
    size_t position = 0;
    Decoded* out;
};

FLAC__StreamDecoderReadStatus read_bytes(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* count, void* c)
{
    auto& src = *static_cast<Source*>(c);
    // Keeps position from passing the end, so the unsigned subtraction cannot wrap. With 10 bytes
    // left and room for 8, the calls give 8, 2, then 0, and only that 0 ends the stream.
    const size_t n = std::min(*count, src.bytes->size() - src.position);
    std::memcpy(buffer, src.bytes->data() + src.position, n);
    src.position += n;
    *count = n;
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus write_frame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                           const FLAC__int32* const channels[], void* c)
{
    auto& out = *static_cast<Source*>(c)->out;
    // Keeps channel 0 only; extra channels would show up in Decoded::channels, not here.
    for (unsigned i = 0; i < frame->header.blocksize; ++i)
        out.samples.push_back(static_cast<int16_t>(channels[0][i]));
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* c)
{
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO)
        return;
    auto& out = *static_cast<Source*>(c)->out;
    const auto& info = m->data.stream_info;
    out.sample_rate = info.sample_rate;
    out.channels = info.channels;
    out.bits = info.bits_per_sample;
    out.total_samples = info.total_samples;
    out.md5.assign(info.md5sum, info.md5sum + 16);
}

void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* c)
{
    // The decoder can resynchronise after an error and still finish normally, so the failure is
    // recorded here.
    static_cast<Source*>(c)->out->ok = false;
}

Decoded decode(const std::vector<unsigned char>& bytes)
{
    Decoded out;
    Source src{&bytes, 0, &out};
    FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
    // MD5 checking is off by default and has to be set before init.
    FLAC__stream_decoder_set_md5_checking(d, true);
    if (FLAC__stream_decoder_init_stream(d, read_bytes, nullptr, nullptr, nullptr, nullptr, write_frame, on_metadata,
                                         on_error, &src) == FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        // Set before processing, because on_error may clear it during the next call.
        out.ok = true;
        // The call stands left of && so that ok is read after the callbacks have run; in the next
        // line this order also makes finish run after a failure.
        out.ok = FLAC__stream_decoder_process_until_end_of_stream(d) && out.ok;
        out.ok = FLAC__stream_decoder_finish(d) && out.ok;  // false on an MD5 mismatch
    }
    FLAC__stream_decoder_delete(d);
    return out;
}

// Voiced-sounding test audio: a few harmonics, a slow envelope, some noise.
std::vector<int16_t> speechlike(size_t n, int rate)
{
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 200);
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
        double v = 0;
        for (int h = 1; h <= 5; ++h)
            v += std::sin(2 * M_PI * 140 * h * t) * 4000 / h;
        // The noise has no bound, and converting an out-of-range double to int16_t is undefined,
        // hence the clamp.
        s[i] = static_cast<int16_t>(std::clamp(env * v + noise(rng), -32768.0, 32767.0));
    }
    return s;
}

// Lengths around libFLAC's block size, and the degenerate ones.
TEST(FlacEncoder, RoundTripsAnyLengthAndRate)
{
    const size_t lengths[] = {0, 1, 4095, 4096, 4097, 50'001};
    const int rates[] = {8000, 16000, 44100, 48000};
    for (size_t n : lengths) {
        for (int rate : rates) {
            SCOPED_TRACE(testing::Message() << n << " samples at " << rate);
            const std::vector<int16_t> in = speechlike(n, rate);
            const std::vector<unsigned char> flac = encode_flac(in, rate);
            const Decoded out = decode(flac);
            EXPECT_TRUE(out.ok);
            EXPECT_EQ(out.sample_rate, static_cast<unsigned>(rate));
            EXPECT_EQ(out.channels, 1u);
            EXPECT_EQ(out.bits, 16u);
            EXPECT_EQ(out.total_samples, n);
            EXPECT_EQ(out.samples, in);
            // The MD5 is filled in at the end of encoding; all zero means "unknown".
            EXPECT_NE(out.md5, std::vector<unsigned char>(16, 0));
        }
    }
}

// The bytes a recognizer (and our stand-in) reads to check the format.
TEST(FlacEncoder, HeaderBytesCarryRateChannelsAndBits)
{
    for (int rate : {8000, 16000, 22050, 44100, 48000, 96000}) {
        SCOPED_TRACE(rate);
        const auto b = encode_flac(speechlike(1000, rate), rate);
        // 4 marker bytes, a 4-byte block header and 34 bytes of STREAMINFO. ASSERT stops the test
        // before the indexing below could overrun.
        ASSERT_GE(b.size(), 42u);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "fLaC");
        // The mask drops the top bit, which flags the last metadata block.
        EXPECT_EQ(b[4] & 0x7F, 0);                         // STREAMINFO comes first
        EXPECT_EQ((b[5] << 16) | (b[6] << 8) | b[7], 34);  // of length 34
        // The rate is 20 bits wide: 16000 is 0x03E80, stored as 0x03, 0xE8 and a high nibble of 0.
        EXPECT_EQ((b[18] << 12) | (b[19] << 4) | (b[20] >> 4), rate);
        EXPECT_EQ(((b[20] >> 1) & 7) + 1, 1);
        // Stored less one in five bits across two bytes: 16 becomes 01111, a low bit of 0 and then
        // a nibble of 15.
        EXPECT_EQ((((b[20] & 1) << 4) | (b[21] >> 4)) + 1, 16);
    }
}

TEST(FlacEncoder, LevelsFiveAndEightDecodeTheSame)
{
    const auto in = speechlike(16000 * 3, 16000);
    const auto five = encode_flac(in, 16000, 5);
    const auto eight = encode_flac(in, 16000, 8);
    EXPECT_EQ(decode(five).samples, in);
    EXPECT_EQ(decode(eight).samples, in);
    EXPECT_LT(five.size(), in.size() * sizeof(int16_t));  // it does compress
}

TEST(FlacEncoder, ExtremeSamplesSurvive)
{
    std::vector<int16_t> in;
    // Neighbours differ by 65535, more than 16 bits can hold as a signed difference.
    for (int i = 0; i < 3000; ++i)
        in.push_back(i % 2 ? int16_t{-32768} : int16_t{32767});
    EXPECT_EQ(decode(encode_flac(in, 16000)).samples, in);
}

TEST(FlacEncoder, ThrowsOnRatesFlacCannotCarry)
{
    const std::vector<int16_t> in(100, 5);
    EXPECT_THROW(encode_flac(in, 0), std::runtime_error);
    EXPECT_THROW(encode_flac(in, -16000), std::runtime_error);
    // Above 1'048'575, the most a 20-bit rate field holds.
    EXPECT_THROW(encode_flac(in, 2'000'000), std::runtime_error);
}

}  // namespace
