// Lists the images a page draws, by running its contents through a device of
// our own. Internal to the engine: only the engine's sources include this.
#pragma once

#include <vector>

extern "C" {
#include <mupdf/fitz.h>
}

namespace pagora::pdfengine {

// Runs the contents of `page` (not its annotations or widgets) and appends to
// `boxes`, in drawing order, the device-space box of the transformed unit
// square of every image drawn: colour images, image masks (stencils) filled
// with a colour and image masks used as a clip for a pattern or shading fill.
// Images inside form XObjects and inline images are drawn like any other, so
// they are listed too. Throws a MuPDF error (fz_throw) when the contents
// cannot be run; `boxes` then holds what was found before the error.
void CollectPageImages(fz_context* ctx, fz_page* page, std::vector<fz_rect>& boxes);

} // namespace pagora::pdfengine
