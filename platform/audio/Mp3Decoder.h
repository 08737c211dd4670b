#pragma once

#include <cstdint>
#include <span>
#include <string>

struct mpg123_handle_struct;

namespace platform {

// libmpg123 reading MP3 bytes held in memory (not copied: they must outlive the decoder), decoding
// to interleaved 32-bit floats at the stream's own rate and channel count. One thread at a time.
class Mp3Decoder {
public:
    explicit Mp3Decoder(std::span<const std::uint8_t> bytes);
    ~Mp3Decoder();
    Mp3Decoder(const Mp3Decoder&) = delete;
    Mp3Decoder& operator=(const Mp3Decoder&) = delete;

    // Finds the first frame and fixes the output format. False with Error() when the bytes are
    // not MPEG audio.
    bool Open();
    // Walks every frame header, so that Length() is the real length even when the file was cut.
    bool Scan();
    int Rate() const { return rate; }
    int Channels() const { return channels; }
    // Frames per channel; -1 when unknown.
    std::int64_t Length() const;
    bool Seek(std::int64_t frame);
    // Decodes up to out.size() / Channels() frames; returns the frames written, 0 at the end,
    // -1 on a decoding error.
    long Read(std::span<float> out);
    const std::string& Error() const { return error; }

    // For the reader callbacks.
    std::span<const std::uint8_t> bytes;
    std::int64_t cursor = 0;

private:
    bool Fail(const char* what);

    mpg123_handle_struct* handle = nullptr;
    int rate = 0;
    int channels = 0;
    std::string error;
};

}  // namespace platform
