#include "imaging/ImageParams.h"

#include <cstring>

namespace pagora {

TTiffLzwEncoder& DefaultTiffLzwEncoder() {
    static TTiffLzwEncoder encoder;
    return encoder;
}

TGifLzwEncoder& DefaultGifLzwEncoder() {
    static TGifLzwEncoder encoder;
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
