/*
 * Wraps a decoded QImage in the Image interface: general callers see its dimensions, while code
 * that knows the concrete type reads the pixels through a reference tied to the wrapper's
 * lifetime.
 */
#pragma once

#include <QImage>

#include "platform/ImageDecoder.h"

namespace platform::desktop {

class QtImage final : public Image {
public:
    explicit QtImage(QImage image) : image(std::move(image)) {}
    int Width() const override { return image.width(); }
    int Height() const override { return image.height(); }
    const QImage& Get() const { return image; }

private:
    QImage image;
};

class QtImageDecoder final : public ImageDecoder {
public:
    std::shared_ptr<const Image> Decode(std::span<const std::uint8_t> bytes) const override;
};

}  // namespace platform::desktop
