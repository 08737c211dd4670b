/*
 * Encodes a small picture in memory, feeds the bytes to the decoder and checks the resulting size,
 * then checks that text, empty input and a cut-off picture give no image.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>

#include "platform/desktop/QtImageDecoder.h"

namespace {

std::vector<std::uint8_t> Encode(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return {bytes.begin(), bytes.end()};
}

TEST(PlatformImageDecoder, DecodesPicturesAndRefusesOtherBytes) {
    platform::desktop::QtImageDecoder decoder;
    QImage source(32, 18, QImage::Format_RGB32);
    source.fill(Qt::darkGreen);
    // JPG is lossy, so only the dimensions are compared, which holds for both formats.
    for (const char* format : {"PNG", "JPG"}) {
        auto image = decoder.Decode(Encode(source, format));
        ASSERT_TRUE(image) << format;
        EXPECT_EQ(image->Width(), 32);
        EXPECT_EQ(image->Height(), 18);
    }
    const std::string text = "<html>not found</html>";
    EXPECT_FALSE(decoder.Decode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    EXPECT_FALSE(decoder.Decode({}));
    auto truncated = Encode(source, "PNG");
    // The PNG signature survives the cut, so recognizing the format isn't enough to accept the
    // data.
    truncated.resize(truncated.size() / 3);
    EXPECT_FALSE(decoder.Decode(truncated));
}

}  // namespace
