/*
 * Turns 16-bit mono samples into a FLAC file held in memory by driving libFLAC's stream encoder.
 * encode_flac configures the encoder, starts it, feeds it widened blocks and finishes it, and the
 * steps must run in that order. libFLAC hands its output back through write_bytes, seek_to and
 * tell_position, which share one MemoryFile passed as the client pointer. A step that fails goes
 * to fail, which throws with the encoder's state in the message.
 */
#include "engine/audio/flac_encoder.h"

#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace audio {

namespace {

// The encoder writes frames in order and, when it finishes, seeks back to
// rewrite STREAMINFO with the sample count and MD5: a growable byte buffer
// with a write position serves both.
struct MemoryFile {
    std::vector<unsigned char> bytes;
    size_t position = 0;
};

FLAC__StreamEncoderWriteStatus write_bytes(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t count,
                                           uint32_t, uint32_t, void* client)
{
    auto& file = *static_cast<MemoryFile*>(client);
    if (file.position == file.bytes.size()) {
        file.bytes.insert(file.bytes.end(), buffer, buffer + count);
    } else {  // rewriting STREAMINFO after a seek back
        // A write that starts inside the buffer may run past its end: at position 98 of 100 bytes,
        // 4 bytes need it grown to 102 before the copy.
        if (file.position + count > file.bytes.size())
            file.bytes.resize(file.position + count);
        std::memcpy(file.bytes.data() + file.position, buffer, count);
    }
    file.position += count;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus seek_to(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* client)
{
    auto& file = *static_cast<MemoryFile*>(client);
    // An offset equal to the size is allowed, and the next write then appends. Refusing larger
    // ones keeps position within bytes, which write_bytes relies on when it chooses between
    // appending and overwriting.
    if (offset > file.bytes.size())
        return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    file.position = static_cast<size_t>(offset);
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus tell_position(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* client)
{
    *offset = static_cast<const MemoryFile*>(client)->position;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

struct EncoderDeleter {
    void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};

[[noreturn]] void fail(FLAC__StreamEncoder* encoder, const char* step)
{
    const char* state = FLAC__stream_encoder_get_resolved_state_string(encoder);
    throw std::runtime_error(std::string("FLAC encoding failed (") + step + "): " + state);
}

}  // namespace

std::vector<unsigned char> encode_flac(std::span<const int16_t> samples, int sample_rate, unsigned compression_level)
{
    // Checked before the cast to unsigned below, where -1 would become 4294967295.
    if (sample_rate <= 0)
        throw std::runtime_error("FLAC encoding failed: invalid sample rate " + std::to_string(sample_rate));

    std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> owner(FLAC__stream_encoder_new());
    if (!owner)
        throw std::runtime_error("FLAC encoding failed: out of memory");
    FLAC__StreamEncoder* encoder = owner.get();

    bool configured = FLAC__stream_encoder_set_channels(encoder, 1) &&
                      FLAC__stream_encoder_set_bits_per_sample(encoder, 16) &&
                      FLAC__stream_encoder_set_sample_rate(encoder, static_cast<uint32_t>(sample_rate)) &&
                      FLAC__stream_encoder_set_compression_level(encoder, compression_level) &&
                      FLAC__stream_encoder_set_total_samples_estimate(encoder, samples.size());
    if (!configured)
        fail(encoder, "settings");

    MemoryFile file;
    // FLAC falls back to verbatim frames, so the raw size plus headers bounds it.
    file.bytes.reserve(samples.size() * sizeof(int16_t) + samples.size() / 256 + 1024);
    if (FLAC__stream_encoder_init_stream(encoder, write_bytes, seek_to, tell_position, nullptr, &file) !=
        FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        fail(encoder, "start");

    // libFLAC takes 32-bit samples; widen a block at a time.
    constexpr size_t block_samples = 4096;
    FLAC__int32 wide[block_samples];
    // 10000 samples go in as blocks of 4096, 4096 and 1808. With no samples the loop is skipped
    // and the finish below still runs.
    for (size_t done = 0; done < samples.size();) {
        const size_t n = std::min(block_samples, samples.size() - done);
        for (size_t i = 0; i < n; ++i)
            wide[i] = samples[done + i];
        if (!FLAC__stream_encoder_process_interleaved(encoder, wide, static_cast<uint32_t>(n)))
            fail(encoder, "frames");
        done += n;
    }
    // Encodes the samples still buffered and rewrites STREAMINFO through the callbacks, so bytes
    // is complete only once this has succeeded.
    if (!FLAC__stream_encoder_finish(encoder))
        fail(encoder, "finish");

    // bytes is a member of file, not a local variable itself, so without the move the return would
    // copy it.
    return std::move(file.bytes);
}

}  // namespace audio
