/*
 * Turns encoded image bytes into a shared, read-only image, answering null when the input is empty
 * or Qt cannot load it.
 */
#include "platform/desktop/QtImageDecoder.h"

namespace platform::desktop {

std::shared_ptr<const Image> QtImageDecoder::Decode(std::span<const std::uint8_t> bytes) const {
    if (bytes.empty()) return nullptr;
    QImage image;
    if (!image.loadFromData(bytes.data(), static_cast<int>(bytes.size())) || image.isNull()) return nullptr;
    return std::make_shared<QtImage>(std::move(image));
}

}  // namespace platform::desktop
