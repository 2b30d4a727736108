// The work buffers the writers read their pixels from, when the caller's
// buffer is not in the form a writer stores: one prepare step for the BMP,
// GIF, PNG and TIFF writers (their palettes and index mapping go through
// the quantizer, ColorQuantizer.h).
#pragma once

#include <memory>

#include "imaging/ImageBuffer.h"

namespace pagora {

// Whether the copy keeps the buffer's alpha channel (a writer that stores
// alpha or a transparency mask from it) or drops it.
enum class TAlphaChannel { Keep, Drop };

// A pf1g copy for one bit per pixel: the two-colour conversion when the
// buffer holds exactly two colours (the darker as bit 0; with `colours`,
// colours[0] and colours[1] receive them and are left alone otherwise), the
// buffer's own conversion to pf1g for any other content. Null for a pf1g
// buffer, which is read as it is.
std::unique_ptr<TImageBuffer> BilevelWorkBuffer(const TImageBuffer& buffer, TAlphaChannel alpha,
                                                TRGBTriple* colours = nullptr);

// A pf24RGB copy; null for a pf24RGB buffer, which is read as it is.
std::unique_ptr<TImageBuffer> RgbWorkBuffer(const TImageBuffer& buffer, TAlphaChannel alpha);

} // namespace pagora
