// Lists the images a page draws, by running it through a device of our own.
// Internal to the engine: only the engine's sources include this.
#pragma once

#include <vector>

extern "C" {
#include <mupdf/fitz.h>
}

namespace pagora::pdfengine {

// An image as the page draws it: the image (a reference the list holds; see
// DropDrawnImages), the matrix that maps the unit square onto the page, and
// whether an annotation's or widget's appearance draws it.
struct DrawnImage {
    fz_image* image;
    fz_matrix ctm;
    bool annotation;
};

// Runs the contents of `page`, then (with `annotations`) its annotations and
// widgets, and appends to `drawn`, in drawing order, every image drawn:
// colour images, image masks (stencils) filled with a colour and image masks
// used as a clip for a pattern or shading fill. Images inside form XObjects
// and inline images are drawn like any other, so they are listed too. An
// image's own /SMask or /Mask is part of it and not listed on its own, nor
// are images that only define a soft mask group (an ExtGState /SMask).
//
// Returns false when a run broke off or memory ran out; `drawn` then holds
// what was found before. A contents stream that breaks off does not keep the
// annotations from being run.
bool RunDrawnImages(fz_context* ctx, fz_page* page, bool annotations,
                    std::vector<DrawnImage>& drawn);

// Gives back the references `drawn` holds and empties it.
void DropDrawnImages(fz_context* ctx, std::vector<DrawnImage>& drawn);

// The device-space boxes of the transformed unit square of the images the
// contents of `page` draw (not its annotations or widgets), in drawing order.
// False when the contents cannot be run; `boxes` then holds what was found
// before.
bool CollectPageImages(fz_context* ctx, fz_page* page, std::vector<fz_rect>& boxes);

} // namespace pagora::pdfengine
