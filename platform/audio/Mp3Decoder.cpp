/*
 * Connects libmpg123 to a block of MP3 bytes in memory. The library fetches its input through
 * ReadBytes and SeekBytes, which move the decoder's `cursor` over `bytes`, and it hands back float
 * samples through Read. Open has to succeed before Scan, Length, Seek or Read are used, because it
 * creates the handle and sets the channel count Read divides by. Failures leave their text in
 * `error`, built by Fail.
 */
#include "platform/audio/Mp3Decoder.h"

#include <mpg123.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

mpg123_ssize_t ReadBytes(void* io, void* into, size_t count) {
    auto& decoder = *static_cast<Mp3Decoder*>(io);
    const auto size = static_cast<std::int64_t>(decoder.bytes.size());
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(count), size - decoder.cursor);
    // Returning 0 tells the library that the input has ended; a request larger than the remainder
    // is cut to it.
    if (n <= 0) return 0;
    std::memcpy(into, decoder.bytes.data() + decoder.cursor, static_cast<size_t>(n));
    decoder.cursor += n;
    return static_cast<mpg123_ssize_t>(n);
}

off_t SeekBytes(void* io, off_t offset, int whence) {
    auto& decoder = *static_cast<Mp3Decoder*>(io);
    std::int64_t base = 0;
    if (whence == SEEK_CUR) base = decoder.cursor;
    if (whence == SEEK_END) base = static_cast<std::int64_t>(decoder.bytes.size());
    // SEEK_SET keeps base 0. For 1000 bytes, SEEK_END with offset -128 lands on 872. The position
    // just past the last byte is allowed, and a refused seek leaves the cursor where it was.
    const std::int64_t to = base + offset;
    if (to < 0 || to > static_cast<std::int64_t>(decoder.bytes.size())) return -1;
    decoder.cursor = to;
    return static_cast<off_t>(to);
}

void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
}

}  // namespace

Mp3Decoder::Mp3Decoder(std::span<const std::uint8_t> bytes) : bytes(bytes) {}

Mp3Decoder::~Mp3Decoder() {
    if (handle) {
        mpg123_close(handle);
        mpg123_delete(handle);
    }
}

// Returns false so that callers can write `return Fail(...)` or `ok || Fail(...)`. The library's
// own message is added when there is a handle to ask.
bool Mp3Decoder::Fail(const char* what) {
    error = what;
    if (handle) {
        error += ": ";
        error += mpg123_strerror(handle);
    }
    return false;
}

bool Mp3Decoder::Open() {
    InitLibrary();
    int result = MPG123_OK;
    handle = mpg123_new(nullptr, &result);
    if (!handle) {
        error = std::string("MP3 decoder unavailable: ") + mpg123_plain_strerror(result);
        return false;
    }
    // Gapless trims the padding an encoder adds at the start and end, where the file records it,
    // so that loops join without a pause.
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_FORCE_FLOAT, 0);
    // The accepted formats are cleared, then rebuilt as float in mono or stereo for the rates the
    // library lists, which leaves the stream's own rate and channel count in place.
    mpg123_format_none(handle);
    const long* rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i) {
        mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    }
    // The reader has to be replaced before the handle is opened, since opening already reads
    // through it. `this` comes back as `io` in the callbacks, so the decoder must stay at its
    // address.
    if (mpg123_replace_reader_handle(handle, ReadBytes, SeekBytes, nullptr) != MPG123_OK ||
        mpg123_open_handle(handle, this) != MPG123_OK) {
        return Fail("cannot open the MP3 data");
    }
    long foundRate = 0;
    int foundChannels = 0;
    int encoding = 0;
    if (mpg123_getformat(handle, &foundRate, &foundChannels, &encoding) != MPG123_OK) {
        return Fail("not MPEG audio");
    }
    if (foundRate <= 0 || foundChannels < 1 || foundChannels > 2 || encoding != MPG123_ENC_FLOAT_32) {
        error = "unsupported MP3 format";
        return false;
    }
    // Fixing the format keeps a later frame with another rate or channel count from changing
    // what the stream hands out.
    mpg123_format_none(handle);
    mpg123_format(handle, foundRate, foundChannels, MPG123_ENC_FLOAT_32);
    rate = static_cast<int>(foundRate);
    channels = foundChannels;
    return true;
}

bool Mp3Decoder::Scan() { return mpg123_scan(handle) == MPG123_OK || Fail("cannot scan the MP3 data"); }

std::int64_t Mp3Decoder::Length() const {
    const off_t length = mpg123_length(handle);
    return length < 0 ? -1 : static_cast<std::int64_t>(length);
}

bool Mp3Decoder::Seek(std::int64_t frame) {
    return mpg123_seek(handle, static_cast<off_t>(frame), SEEK_SET) >= 0 || Fail("cannot seek");
}

long Mp3Decoder::Read(std::span<float> out) {
    // Rounded down to whole frames: room for 5 floats in stereo asks for 4.
    const size_t wanted = out.size() / static_cast<size_t>(channels) * static_cast<size_t>(channels);
    size_t done = 0;
    int result = MPG123_OK;
    // The first read after opening or seeking may only announce the format.
    for (int attempt = 0; attempt < 4; ++attempt) {
        result = mpg123_read(handle, out.data(), wanted * sizeof(float), &done);
        if (result != MPG123_NEW_FORMAT || done > 0) break;
    }
    // Samples that arrive together with an error are still returned; -1 is reported when there are
    // none. The end of the stream gives 0 instead.
    if (result != MPG123_OK && result != MPG123_DONE && result != MPG123_NEW_FORMAT && done == 0) {
        Fail("cannot decode");
        return -1;
    }
    // Bytes to frames: 9216 bytes of stereo floats are 1152 frames.
    return static_cast<long>(done / sizeof(float) / static_cast<size_t>(channels));
}

}  // namespace platform
