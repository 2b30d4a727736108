#include "pdfengine/MupdfImageCollector.h"

namespace pagora::pdfengine {
namespace {

struct ImageCollectorDevice {
    fz_device super; // first, so the device pointer is this struct's pointer
    std::vector<fz_rect>* boxes;
    // The image of the last clip_image_mask, while it may still turn out to
    // be the mask of the image drawn next (see ClipImageMask).
    fz_image* pending_clip;
    int mask_depth; // > 0 while a soft mask group is being defined
    bool out_of_memory;
};

ImageCollectorDevice* Self(fz_device* dev) {
    return reinterpret_cast<ImageCollectorDevice*>(dev);
}

// MuPDF calls the device from C and unwinds with longjmp, so no C++
// exception may leave these callbacks: a failed push_back is turned into a
// MuPDF error instead.
void Record(fz_context* ctx, ImageCollectorDevice* self, fz_matrix ctm) {
    try {
        self->boxes->push_back(fz_transform_rect(fz_unit_rect, ctm));
    } catch (...) {
        self->out_of_memory = true;
    }
    if (self->out_of_memory)
        fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory listing page images");
}

// An image with a /SMask or /Mask reaches the device as clip_image_mask with
// the mask, then fill_image with the image. The mask is part of the image, so
// the box recorded for the clip is taken back when the next image drawn is the
// one it masks.
void Drawn(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm) {
    ImageCollectorDevice* self = Self(dev);
    if (self->mask_depth > 0)
        return;
    if (self->pending_clip && image->mask == self->pending_clip && !self->boxes->empty())
        self->boxes->pop_back();
    self->pending_clip = nullptr;
    Record(ctx, self, ctm);
}

void FillImage(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, float,
               fz_color_params) {
    Drawn(ctx, dev, image, ctm);
}

void FillImageMask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, fz_colorspace*,
                   const float*, float, fz_color_params) {
    Drawn(ctx, dev, image, ctm);
}

// Besides the masks above, an image mask (stencil) painted with a pattern or a
// shading arrives as a clip followed by the fill; that stencil is an image
// drawn on the page and stays listed.
void ClipImageMask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, fz_rect) {
    Drawn(ctx, dev, image, ctm);
    ImageCollectorDevice* self = Self(dev);
    if (self->mask_depth == 0)
        self->pending_clip = image;
}

// Images that only define a soft mask group (an ExtGState /SMask) are never
// seen on the page, so nothing drawn between begin_mask and end_mask is listed.
void BeginMask(fz_context*, fz_device* dev, fz_rect, int, fz_colorspace*, const float*,
               fz_color_params) {
    ++Self(dev)->mask_depth;
}

void EndMask(fz_context*, fz_device* dev) {
    ImageCollectorDevice* self = Self(dev);
    if (self->mask_depth > 0)
        --self->mask_depth;
}

} // namespace

void CollectPageImages(fz_context* ctx, fz_page* page, std::vector<fz_rect>& boxes) {
    fz_device* dev = nullptr;
    fz_var(dev);
    fz_try(ctx) {
        auto* collector = fz_new_derived_device(ctx, ImageCollectorDevice);
        dev = &collector->super;
        collector->boxes = &boxes;
        collector->pending_clip = nullptr;
        collector->mask_depth = 0;
        collector->out_of_memory = false;
        dev->fill_image = FillImage;
        dev->fill_image_mask = FillImageMask;
        dev->clip_image_mask = ClipImageMask;
        dev->begin_mask = BeginMask;
        dev->end_mask = EndMask;
        fz_run_page_contents(ctx, page, dev, fz_identity, nullptr);
        fz_close_device(ctx, dev);
    }
    fz_always(ctx) {
        fz_drop_device(ctx, dev);
    }
    fz_catch(ctx) {
        fz_rethrow(ctx);
    }
}

} // namespace pagora::pdfengine
