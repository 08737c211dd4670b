#pragma once

#include <string_view>

#include "platform/ImageDecoder.h"

namespace platform::testing {

// "Decodes" bytes that start with "IMG" into a 1x1 image and counts the decodes.
class FakeImageDecoder final : public ImageDecoder {
public:
    struct FakeImage final : Image {
        int Width() const override { return 1; }
        int Height() const override { return 1; }
    };
    std::shared_ptr<const Image> Decode(std::span<const std::uint8_t> bytes) const override {
        ++decodes;
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return text.starts_with("IMG") ? std::make_shared<FakeImage>() : nullptr;
    }
    mutable int decodes = 0;
};

}  // namespace platform::testing
