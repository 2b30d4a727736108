#include "imaging/ImageParams.h"

#include <cstring>

namespace pagora {

// The built-in encoders (tiff_lzw.cpp, gif_lzw.cpp), referred to weakly: a
// reference from here does not pull a module into the program, and without
// it the address is null and the default stays empty.
[[gnu::weak]] void EncodeTiffLzw(const std::uint8_t* row, std::size_t length, TStream& stream,
                                 std::unique_ptr<TTiffLzwState>& state);
[[gnu::weak]] void EncodeGifLzw(TStream& stream, std::int32_t height, std::int32_t width,
                                std::int32_t bitsPerPixel, const std::uint8_t* indexes,
                                bool interlaced);

TTiffLzwEncoder& DefaultTiffLzwEncoder() {
    // Made on the first call, from any thread.
    static TTiffLzwEncoder encoder =
        EncodeTiffLzw != nullptr ? TTiffLzwEncoder(EncodeTiffLzw) : TTiffLzwEncoder();
    return encoder;
}

TGifLzwEncoder& DefaultGifLzwEncoder() {
    static TGifLzwEncoder encoder =
        EncodeGifLzw != nullptr ? TGifLzwEncoder(EncodeGifLzw) : TGifLzwEncoder();
    return encoder;
}

bool TIccProfile::IsValid() const {
    constexpr std::size_t HeaderSize = 128;
    constexpr std::size_t TagCountSize = 4;
    constexpr std::size_t SignatureOffset = 36;
    return Data.size() >= HeaderSize + TagCountSize &&
           std::memcmp(Data.data() + SignatureOffset, "acsp", 4) == 0;
}

TImageParams::TImageParams()
    : TiffLzwEncoder(DefaultTiffLzwEncoder()), GifLzwEncoder(DefaultGifLzwEncoder()) {}

void TImageParams::ResetToDefaults() {
    *this = TImageParams();
}

void TImageParams::ResetMetadata() {
    IptcRecords.clear();
    ExifData.clear();
    XmpText.clear();
    JpegMarkers.clear();
    IccProfile = TIccProfile();
    Annotations.clear();
}

void TImageParams::SetImageIndex(std::int32_t index) {
    imageIndex_ = index;
    TiffImageIndex = index;
}

void TImageParams::SetImageCount(std::int32_t count) {
    imageCount_ = count;
}

} // namespace pagora
