#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace platform {

// A decoded picture. The UI toolkit's implementation carries its own pixel format.
class Image {
public:
    virtual ~Image() = default;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
};

// Decodes encoded image bytes (JPEG, PNG, ...). Main thread.
class ImageDecoder {
public:
    virtual ~ImageDecoder() = default;
    // Null when the bytes are not a picture it can read.
    virtual std::shared_ptr<const Image> Decode(std::span<const std::uint8_t> bytes) const = 0;
};

}  // namespace platform
