/*
 * Makes converted copies for the writers, returning null when the caller's buffer already has the
 * target format so the writer reads it directly.
 */
#include "imaging/WorkBuffer.h"

#include "imaging/ColorQuantizer.h"

namespace pagora {

namespace {

std::unique_ptr<TImageBuffer> Converted(const TImageBuffer& buffer, TPixelFormat format,
                                        TAlphaChannel alpha) {
    auto copy = std::make_unique<TImageBuffer>(buffer);
    // Alpha is removed before the format change, so the conversion never sees it.
    if (alpha == TAlphaChannel::Drop)
        copy->RemoveAlphaChannel();
    copy->SetPixelFormat(format);
    return copy;
}

} // namespace

std::unique_ptr<TImageBuffer> BilevelWorkBuffer(const TImageBuffer& buffer, TAlphaChannel alpha,
                                                TRGBTriple* colours) {
    if (buffer.PixelFormat() == pf1g)
        return nullptr;
    // `alpha` only affects the fallback conversion; the two-colour conversion is tried first.
    if (std::unique_ptr<TImageBuffer> two = ConvertToTwoColors(buffer, colours))
        return two;
    return Converted(buffer, pf1g, alpha);
}

std::unique_ptr<TImageBuffer> RgbWorkBuffer(const TImageBuffer& buffer, TAlphaChannel alpha) {
    if (buffer.PixelFormat() == pf24RGB)
        return nullptr;
    return Converted(buffer, pf24RGB, alpha);
}

} // namespace pagora
