#include "pdfengine/MupdfImageCollector.h"

namespace pagora::pdfengine {
namespace {

struct DrawnImageDevice {
    fz_device super; // first, so the device pointer is this struct's pointer
    std::vector<DrawnImage>* drawn;
    // The image of the last clip_image_mask, while it may still turn out to
    // be the mask of the image drawn next (see ClipImageMask).
    fz_image* pending_clip;
    int mask_depth; // > 0 while a soft mask group is being defined
    bool annotation;
};

DrawnImageDevice* Self(fz_device* dev) {
    return reinterpret_cast<DrawnImageDevice*>(dev);
}

// An image with a /SMask or /Mask reaches the device as clip_image_mask with
// the mask, then fill_image with the image. The mask is part of the image, so
// the clip recorded is taken back when the next image drawn is the one it
// masks.
//
// MuPDF calls the device from C and unwinds with longjmp, so no C++
// exception may leave these callbacks: a failed push_back is turned into a
// MuPDF error instead.
void Drawn(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm) {
    DrawnImageDevice* self = Self(dev);
    if (self->mask_depth > 0)
        return;
    std::vector<DrawnImage>& drawn = *self->drawn;
    if (self->pending_clip && image->mask == self->pending_clip && !drawn.empty() &&
        drawn.back().image == self->pending_clip) {
        fz_drop_image(ctx, drawn.back().image);
        drawn.pop_back();
    }
    self->pending_clip = nullptr;
    bool oom = false;
    try {
        drawn.push_back({image, ctm, self->annotation});
    } catch (...) {
        oom = true;
    }
    if (oom)
        fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory listing page images");
    fz_keep_image(ctx, image);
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
    DrawnImageDevice* self = Self(dev);
    if (self->mask_depth == 0)
        self->pending_clip = image;
}

// Images that only define a soft mask group are never seen on the page, so
// nothing drawn between begin_mask and end_mask is listed.
void BeginMask(fz_context*, fz_device* dev, fz_rect, int, fz_colorspace*, const float*,
               fz_color_params) {
    ++Self(dev)->mask_depth;
}

void EndMask(fz_context*, fz_device* dev) {
    DrawnImageDevice* self = Self(dev);
    if (self->mask_depth > 0)
        --self->mask_depth;
}

} // namespace

bool RunDrawnImages(fz_context* ctx, fz_page* page, bool annotations,
                    std::vector<DrawnImage>& drawn) {
    fz_device* volatile dev = nullptr;
    volatile bool complete = true;
    fz_try(ctx) {
        auto* device = fz_new_derived_device(ctx, DrawnImageDevice);
        dev = &device->super;
        device->drawn = &drawn;
        device->pending_clip = nullptr;
        device->mask_depth = 0;
        device->annotation = false;
        dev->fill_image = FillImage;
        dev->fill_image_mask = FillImageMask;
        dev->clip_image_mask = ClipImageMask;
        dev->begin_mask = BeginMask;
        dev->end_mask = EndMask;
        fz_try(ctx) {
            fz_run_page_contents(ctx, page, dev, fz_identity, nullptr);
        }
        fz_catch(ctx) {
            if (!annotations || fz_caught(ctx) == FZ_ERROR_MEMORY)
                fz_rethrow(ctx);
            complete = false;
        }
        if (annotations) {
            device->annotation = true;
            device->pending_clip = nullptr;
            device->mask_depth = 0;
            fz_run_page_annots(ctx, page, dev, fz_identity, nullptr);
            fz_run_page_widgets(ctx, page, dev, fz_identity, nullptr);
        }
        fz_close_device(ctx, dev);
    }
    fz_always(ctx) {
        fz_drop_device(ctx, dev);
    }
    fz_catch(ctx) {
        return false;
    }
    return complete;
}

void DropDrawnImages(fz_context* ctx, std::vector<DrawnImage>& drawn) {
    for (DrawnImage& d : drawn)
        fz_drop_image(ctx, d.image);
    drawn.clear();
}

bool CollectPageImages(fz_context* ctx, fz_page* page, std::vector<fz_rect>& boxes) {
    std::vector<DrawnImage> drawn;
    const bool complete = RunDrawnImages(ctx, page, false, drawn);
    bool oom = false;
    try {
        for (const DrawnImage& d : drawn)
            boxes.push_back(fz_transform_rect(fz_unit_rect, d.ctm));
    } catch (...) {
        oom = true;
    }
    DropDrawnImages(ctx, drawn);
    return complete && !oom;
}

} // namespace pagora::pdfengine
