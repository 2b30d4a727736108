// Stored images: the page is run through a device of our own that notes
// every image drawn with its matrix; MuPDF hands the device decoded-image
// objects, not PDF objects, so the image XObjects the page can reach are
// loaded first (MuPDF keeps one image object per PDF object while it is
// referenced) and a drawn image is matched to its object by identity. An
// image matched to no object is an inline image.
//
// As in fpdf_mupdf.cpp, every fz_try sits in a function whose locals are
// plain values; C++ containers are reached through pointers and a failed
// allocation inside a MuPDF call is turned into a MuPDF error.
#include "pdfengine/MupdfStoredImages.h"

#include "pdfengine/MupdfImageCollector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_set>

namespace pagora::pdfengine {
namespace {

// ---------------------------------------------------------------------------
// The image objects a page can reach

struct MappedImage {
    // The loaded image, compared by pointer with each drawn image in BuildRows; its reference and
    // that of dict are given back at the end of ListStoredImages, after the rows have taken their
    // own.
    fz_image* image; // kept
    pdf_obj* dict;   // kept
};

// Bounds the recursion of WalkResources: page resources are depth 0 and each form, pattern or
// appearance stream adds one, so nothing nested deeper than 32 is looked at. This also bounds
// direct (unnumbered) objects, which SeenBefore cannot remember.
constexpr int kMaxResourceDepth = 32;

// State of one walk over a page's resources; visited holds the object numbers of images, forms,
// patterns and appearance streams already handled, so a resource shared by many places is loaded
// and walked once.
struct ResourceWalk {
    fz_context* ctx;
    pdf_document* doc;
    std::vector<MappedImage>* images;
    std::unordered_set<int>* visited;
    // Set in MapPageImages to 4 times the xref length plus 1024; every XObject entry, pattern,
    // annotation and appearance state looked at takes one, so a 1000-object file allows 5024 steps
    // in all.
    long long budget; // resource entries still to look at
};

// Raised as a MuPDF memory error so that MapPageImages and BuildRows, which return false only for
// FZ_ERROR_MEMORY, report it; ListStoredImages turns that into std::bad_alloc.
void ThrowOutOfMemory(fz_context* ctx) {
    fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory listing stored images");
}

// True when `obj` was seen before (or cannot be remembered: raises).
bool SeenBefore(ResourceWalk& walk, pdf_obj* obj) {
    // A direct object has number 0 and cannot be told apart from others, so it counts as unseen
    // every time.
    const int number = pdf_to_num(walk.ctx, obj);
    if (number == 0)
        return false;
    bool oom = false, seen = false;
    try {
        // Inserting both tests and marks: the first caller gets false and walks the object, every
        // later one gets true and skips it.
        seen = !walk.visited->insert(number).second;
    } catch (...) {
        oom = true;
    }
    // The MuPDF error is raised after the C++ handler has finished, so the longjmp never leaves a
    // catch block.
    if (oom)
        ThrowOutOfMemory(walk.ctx);
    return seen;
}

// Loads one image object; one that cannot be loaded is left out.
void MapImage(ResourceWalk& walk, pdf_obj* dict) {
    fz_context* ctx = walk.ctx;
    // Volatile because it is set inside fz_try and read after it.
    fz_image* volatile image = nullptr;
    fz_try(ctx) {
        image = pdf_load_image(ctx, walk.doc, dict);
    }
    fz_catch(ctx) {
        // Only memory errors stop the walk; an image that fails to load for any other reason is
        // skipped and the walk goes on.
        if (fz_caught(ctx) == FZ_ERROR_MEMORY)
            fz_rethrow(ctx);
        return;
    }
    bool oom = false;
    try {
        // The dict is kept before push_back runs, so when push_back throws both references taken
        // here are dropped before the error is raised.
        walk.images->push_back({image, pdf_keep_obj(ctx, dict)});
    } catch (...) {
        oom = true;
    }
    if (oom) {
        pdf_drop_obj(ctx, dict);
        fz_drop_image(ctx, image);
        ThrowOutOfMemory(ctx);
    }
}

void WalkResources(ResourceWalk& walk, pdf_obj* resources, int depth);

// A form XObject, pattern or appearance stream: its own resources.
void WalkContentStream(ResourceWalk& walk, pdf_obj* stream, int depth) {
    // Streams are dictionaries too; anything else is ignored, and each numbered stream is walked
    // once.
    if (!pdf_is_dict(walk.ctx, stream) || SeenBefore(walk, stream))
        return;
    WalkResources(walk, pdf_dict_get(walk.ctx, stream, PDF_NAME(Resources)), depth + 1);
}

void WalkResources(ResourceWalk& walk, pdf_obj* resources, int depth) {
    fz_context* ctx = walk.ctx;
    // A missing /Resources ends here, as does a resource tree nested past kMaxResourceDepth.
    if (!pdf_is_dict(ctx, resources) || depth > kMaxResourceDepth)
        return;
    pdf_obj* xobjects = pdf_dict_get(ctx, resources, PDF_NAME(XObject));
    const int count = pdf_dict_len(ctx, xobjects);
    // The budget is spent only while entries remain; once it falls below 0 every later loop of the
    // walk stops at its first test as well.
    for (int i = 0; i < count && --walk.budget >= 0; ++i) {
        pdf_obj* xobject = pdf_dict_get_val(ctx, xobjects, i);
        if (!pdf_is_stream(ctx, xobject))
            continue;
        pdf_obj* subtype = pdf_dict_get(ctx, xobject, PDF_NAME(Subtype));
        // Image XObjects are loaded and mapped once per object; forms are walked for their own
        // resources; other subtypes are skipped.
        if (pdf_name_eq(ctx, subtype, PDF_NAME(Image))) {
            if (!SeenBefore(walk, xobject))
                MapImage(walk, xobject);
        } else if (pdf_name_eq(ctx, subtype, PDF_NAME(Form))) {
            WalkContentStream(walk, xobject, depth);
        }
    }
    pdf_obj* patterns = pdf_dict_get(ctx, resources, PDF_NAME(Pattern));
    const int pattern_count = pdf_dict_len(ctx, patterns);
    // Tiling patterns carry resources of their own; a shading pattern has none, so WalkResources
    // returns at once for it.
    for (int i = 0; i < pattern_count && --walk.budget >= 0; ++i)
        WalkContentStream(walk, pdf_dict_get_val(ctx, patterns, i), depth);
}

// The normal appearances of the page's annotations (every state of each).
void WalkAnnotations(ResourceWalk& walk, pdf_obj* page_obj) {
    fz_context* ctx = walk.ctx;
    pdf_obj* annots = pdf_dict_get(ctx, page_obj, PDF_NAME(Annots));
    const int count = pdf_array_len(ctx, annots);
    for (int i = 0; i < count && --walk.budget >= 0; ++i) {
        // /AP /N is either one appearance stream or a dictionary of states, each a stream; both
        // forms are handled below.
        pdf_obj* normal = pdf_dict_getp(ctx, pdf_array_get(ctx, annots, i), "AP/N");
        if (pdf_is_stream(ctx, normal)) {
            // Appearance streams are roots like the page, so their depth starts again at 0.
            WalkContentStream(walk, normal, 0);
        } else {
            const int states = pdf_dict_len(ctx, normal);
            for (int s = 0; s < states && --walk.budget >= 0; ++s)
                WalkContentStream(walk, pdf_dict_get_val(ctx, normal, s), 0);
        }
    }
}

bool MapPageImages(fz_context* ctx, pdf_page* page, std::vector<MappedImage>& images,
                   std::unordered_set<int>& visited) {
    // The budget is filled in inside fz_try because pdf_xref_len is a MuPDF call that may raise;
    // for 250 objects it is 2024.
    ResourceWalk walk{ctx, page->doc, &images, &visited, 0};
    fz_try(ctx) {
        walk.budget = 4LL * pdf_xref_len(ctx, page->doc) + 1024;
        WalkResources(walk, pdf_page_resources(ctx, page), 0);
        WalkAnnotations(walk, page->obj);
    }
    fz_catch(ctx) {
        // Only running out of memory fails; any other error stops the walk but keeps the images
        // mapped so far, and the result is true.
        return fz_caught(ctx) != FZ_ERROR_MEMORY;
    }
    return true;
}

// ---------------------------------------------------------------------------
// What a dictionary says

int EncodingOfFilter(fz_context* ctx, pdf_obj* filter) {
    // Of a filter chain the last filter is the one whose output is the samples, so [/ASCII85Decode
    // /DCTDecode] gives JPEG.
    if (pdf_is_array(ctx, filter))
        filter = pdf_array_get(ctx, filter, pdf_array_len(ctx, filter) - 1);
    // DCT and CCF are the abbreviated names used in inline images.
    if (pdf_name_eq(ctx, filter, PDF_NAME(DCTDecode)) || pdf_name_eq(ctx, filter, PDF_NAME(DCT)))
        return FPDF_IMAGEENC_JPEG;
    if (pdf_name_eq(ctx, filter, PDF_NAME(JPXDecode)))
        return FPDF_IMAGEENC_JPX;
    if (pdf_name_eq(ctx, filter, PDF_NAME(CCITTFaxDecode)) ||
        pdf_name_eq(ctx, filter, PDF_NAME(CCF)))
        return FPDF_IMAGEENC_CCITT;
    if (pdf_name_eq(ctx, filter, PDF_NAME(JBIG2Decode)))
        return FPDF_IMAGEENC_JBIG2;
    // No filter, or only general ones such as FlateDecode: plain sample data.
    return FPDF_IMAGEENC_IMAGE;
}

// The colour space of a dictionary's /ColorSpace and its components; false
// when there is none the dictionary names.
bool ColorSpaceOf(fz_context* ctx, pdf_obj* cs, int* space, int* components) {
    // The family is the name itself or the first element of an array such as [/ICCBased stream] or
    // [/Indexed base hival lookup].
    pdf_obj* family = pdf_is_array(ctx, cs) ? pdf_array_get(ctx, cs, 0) : cs;
    if (!pdf_is_name(ctx, family))
        return false;
    struct Named {
        pdf_obj* name;
        int space;
        int components;
    };
    const Named names[] = {
        {PDF_NAME(DeviceGray), FPDF_IMAGECS_GRAY, 1}, {PDF_NAME(G), FPDF_IMAGECS_GRAY, 1},
        {PDF_NAME(CalGray), FPDF_IMAGECS_GRAY, 1},    {PDF_NAME(DeviceRGB), FPDF_IMAGECS_RGB, 3},
        {PDF_NAME(RGB), FPDF_IMAGECS_RGB, 3},         {PDF_NAME(CalRGB), FPDF_IMAGECS_RGB, 3},
        {PDF_NAME(DeviceCMYK), FPDF_IMAGECS_CMYK, 4}, {PDF_NAME(CMYK), FPDF_IMAGECS_CMYK, 4},
        {PDF_NAME(Lab), FPDF_IMAGECS_LAB, 3},         {PDF_NAME(Indexed), FPDF_IMAGECS_INDEX, 1},
        {PDF_NAME(I), FPDF_IMAGECS_INDEX, 1},         {PDF_NAME(Separation), FPDF_IMAGECS_SEP, 1},
    };
    for (const Named& named : names) {
        if (pdf_name_eq(ctx, family, named.name)) {
            *space = named.space;
            *components = named.components;
            return true;
        }
    }
    // ICCBased: the component count is the /N of the ICC stream in the array's second element.
    if (pdf_name_eq(ctx, family, PDF_NAME(ICCBased))) {
        *space = FPDF_IMAGECS_ICC;
        *components = pdf_dict_get_int(ctx, pdf_array_get(ctx, cs, 1), PDF_NAME(N));
        return true;
    }
    // DeviceN: one component per colorant name, so [/DeviceN [/Cyan /Spot] ...] gives 2.
    if (pdf_name_eq(ctx, family, PDF_NAME(DeviceN))) {
        *space = FPDF_IMAGECS_DEVN;
        *components = pdf_array_len(ctx, pdf_array_get(ctx, cs, 1));
        return true;
    }
    // Pattern and any name not listed: the caller falls back to the decoded image or leaves the
    // fields as they were.
    return false;
}

// The colour space of a decoded image, for images whose dictionary names
// none (JPEG 2000 and inline images).
void ColorSpaceOfImage(fz_context* ctx, fz_image* image, int* space, int* components) {
    *components = image->n;
    // An image without a colour space ends as FPDF_IMAGECS_NONE; BGR counts as RGB.
    switch (image->colorspace ? fz_colorspace_type(ctx, image->colorspace) : FZ_COLORSPACE_NONE) {
    case FZ_COLORSPACE_GRAY:
        *space = FPDF_IMAGECS_GRAY;
        break;
    case FZ_COLORSPACE_RGB:
    case FZ_COLORSPACE_BGR:
        *space = FPDF_IMAGECS_RGB;
        break;
    case FZ_COLORSPACE_CMYK:
        *space = FPDF_IMAGECS_CMYK;
        break;
    case FZ_COLORSPACE_LAB:
        *space = FPDF_IMAGECS_LAB;
        break;
    case FZ_COLORSPACE_INDEXED:
        *space = FPDF_IMAGECS_INDEX;
        break;
    case FZ_COLORSPACE_SEPARATION:
        *space = image->n > 1 ? FPDF_IMAGECS_DEVN : FPDF_IMAGECS_SEP;
        break;
    default:
        *space = FPDF_IMAGECS_NONE;
        break;
    }
}

// Samples per inch along the image's axes, as drawn (`ctm` maps the unit
// square to page points).
void PixelsPerInch(FPDF_IMAGEINFO& info, fz_matrix ctm) {
    // The length of each image axis on the page, so a rotated or skewed drawing is measured along
    // its own axes; a 600-pixel-wide image drawn 144 points wide gives 600 * 72 / 144 = 300 ppi.
    const double x_extent = std::hypot(static_cast<double>(ctm.a), static_cast<double>(ctm.b));
    const double y_extent = std::hypot(static_cast<double>(ctm.c), static_cast<double>(ctm.d));
    // A zero-length axis gives 0 rather than a division by zero.
    info.x_ppi = x_extent > 0 ? info.width * 72.0 / x_extent : 0;
    info.y_ppi = y_extent > 0 ? info.height * 72.0 / y_extent : 0;
}

// The row of an image XObject or mask drawn with `drawn`; raises MuPDF errors.
void DescribeObject(fz_context* ctx, pdf_obj* dict, fz_image* image, int kind,
                    FPDF_IMAGEINFO& info) {
    // Width, height and depth come from the dictionary as written; missing keys read as 0 or
    // false.
    info.kind = kind;
    info.width = pdf_dict_get_int(ctx, dict, PDF_NAME(Width));
    info.height = pdf_dict_get_int(ctx, dict, PDF_NAME(Height));
    info.bpc = pdf_dict_get_int(ctx, dict, PDF_NAME(BitsPerComponent));
    info.interpolate = pdf_dict_get_bool(ctx, dict, PDF_NAME(Interpolate));
    info.encoding = EncodingOfFilter(ctx, pdf_dict_get(ctx, dict, PDF_NAME(Filter)));
    info.object_number = pdf_to_num(ctx, dict);
    info.generation = pdf_to_gen(ctx, dict);
    // /Length is the stored, still encoded size.
    info.stored_size = pdf_dict_get_int(ctx, dict, PDF_NAME(Length));
    const bool mask = pdf_dict_get_bool(ctx, dict, PDF_NAME(ImageMask));
    // An image mask is one bit per pixel with no colour space; drawn as an image it becomes a
    // stencil row, while mask rows keep their SMASK or MASK kind.
    if (mask) {
        if (kind == FPDF_IMAGE_IMAGE)
            info.kind = FPDF_IMAGE_STENCIL;
        info.color_space = FPDF_IMAGECS_NONE;
        info.components = 1;
        info.bpc = 1;
    } else if (!ColorSpaceOf(ctx, pdf_dict_get(ctx, dict, PDF_NAME(ColorSpace)), &info.color_space,
                             &info.components)) {
        // With no named colour space the decoded image's is used; without an image, a soft mask is
        // reported as grey.
        if (image)
            ColorSpaceOfImage(ctx, image, &info.color_space, &info.components);
        else if (kind == FPDF_IMAGE_SMASK) {
            info.color_space = FPDF_IMAGECS_GRAY;
            info.components = 1;
        }
    }
    // A /BitsPerComponent of 0 means the dictionary gives none, so the decoded image's depth is
    // used.
    if (info.bpc == 0 && image)
        info.bpc = image->bpc; // JPEG 2000 keeps its depth in its own data
    // The colour-key flag is given only to the image row, never to a mask row.
    info.color_key = image && kind == FPDF_IMAGE_IMAGE && image->use_colorkey;
}

void DescribeInline(fz_context* ctx, fz_image* image, FPDF_IMAGEINFO& info) {
    // Inline images have no dictionary kept, so every field comes from MuPDF's decoded image.
    info.kind = image->imagemask ? FPDF_IMAGE_STENCIL : FPDF_IMAGE_IMAGE;
    info.inline_image = true;
    info.width = image->w;
    info.height = image->h;
    info.bpc = image->bpc;
    info.interpolate = image->interpolate;
    info.color_key = image->use_colorkey && !image->imagemask;
    if (image->imagemask) {
        info.color_space = FPDF_IMAGECS_NONE;
        info.components = 1;
    } else {
        ColorSpaceOfImage(ctx, image, &info.color_space, &info.components);
    }
    fz_compressed_buffer* buffer = fz_compressed_image_buffer(ctx, image);
    // Without a compressed buffer, stored_size and encoding keep their defaults.
    if (buffer) {
        info.stored_size = buffer->buffer ? static_cast<std::int64_t>(buffer->buffer->len) : 0;
        switch (buffer->params.type) {
        case FZ_IMAGE_JPEG:
            info.encoding = FPDF_IMAGEENC_JPEG;
            break;
        case FZ_IMAGE_FAX:
            info.encoding = FPDF_IMAGEENC_CCITT;
            break;
        case FZ_IMAGE_JBIG2:
            info.encoding = FPDF_IMAGEENC_JBIG2;
            break;
        case FZ_IMAGE_JPX:
            info.encoding = FPDF_IMAGEENC_JPX;
            break;
        default:
            info.encoding = FPDF_IMAGEENC_IMAGE;
            break;
        }
    }
}

// Holds the row list through a pointer so the fz_try in BuildRows has only plain locals.
struct RowBuild {
    std::vector<StoredImageRow>* rows;
};

void AddRow(fz_context* ctx, RowBuild& build, const FPDF_IMAGEINFO& info, fz_image* image,
            pdf_obj* dict) {
    bool oom = false;
    try {
        // The row is added before any reference is taken, so a failed push_back leaves nothing to
        // give back; image is null for mask rows and dict is null for inline rows.
        build.rows->push_back({info, image, dict});
    } catch (...) {
        oom = true;
    }
    if (oom)
        ThrowOutOfMemory(ctx);
    fz_keep_image(ctx, image);
    pdf_keep_obj(ctx, dict);
}

// The rows of one drawing: the image, then its mask. Raises MuPDF errors.
void RowsOfDrawing(fz_context* ctx, RowBuild& build, const DrawnImage& drawn, pdf_obj* dict) {
    FPDF_IMAGEINFO info;
    info.annotation = drawn.annotation;
    if (!dict) {
        DescribeInline(ctx, drawn.image, info);
        PixelsPerInch(info, drawn.ctm);
        AddRow(ctx, build, info, drawn.image, nullptr);
        return;
    }
    DescribeObject(ctx, dict, drawn.image, FPDF_IMAGE_IMAGE, info);
    // The image row names itself as its image; its mask row below names the same number, which
    // links the two.
    info.image_object = info.object_number;
    PixelsPerInch(info, drawn.ctm);
    AddRow(ctx, build, info, drawn.image, dict);
    // A stencil row gets no mask row.
    if (info.kind == FPDF_IMAGE_STENCIL)
        return;
    pdf_obj* smask = pdf_dict_get(ctx, dict, PDF_NAME(SMask));
    pdf_obj* mask = pdf_dict_get(ctx, dict, PDF_NAME(Mask));
    // /SMask wins when both are streams; a /Mask array is a colour key, not a stream, so it gets
    // no row here and shows in color_key instead.
    pdf_obj* mask_dict = pdf_is_stream(ctx, smask)  ? smask
                         : pdf_is_stream(ctx, mask) ? mask
                                                    : nullptr;
    if (!mask_dict)
        return;
    FPDF_IMAGEINFO mask_info;
    mask_info.annotation = drawn.annotation;
    // No decoded image is passed for a mask, so a mask without a colour space is described as grey
    // if it is a soft mask.
    DescribeObject(ctx, mask_dict, nullptr, mask_dict == smask ? FPDF_IMAGE_SMASK : FPDF_IMAGE_MASK,
                   mask_info);
    // A /Mask stream is a stencil: forced to one 1-bit component without colour space, even when
    // its dictionary lacks /ImageMask.
    if (mask_info.kind == FPDF_IMAGE_MASK) {
        mask_info.color_space = FPDF_IMAGECS_NONE;
        mask_info.components = 1;
        mask_info.bpc = 1;
    }
    mask_info.image_object = info.object_number;
    // The mask is drawn over the image's area, so its ppi uses the image's matrix with its own
    // width and height.
    PixelsPerInch(mask_info, drawn.ctm);
    AddRow(ctx, build, mask_info, nullptr, mask_dict);
}

// One row group per drawing, in drawing order: an image drawn twice gives two groups, each with
// the ppi of its own drawing.
bool BuildRows(fz_context* ctx, const std::vector<DrawnImage>& drawn,
               const std::vector<MappedImage>& images, std::vector<StoredImageRow>& rows) {
    RowBuild build{&rows};
    fz_try(ctx) {
        for (std::size_t i = 0; i < drawn.size(); ++i) {
            pdf_obj* dict = nullptr;
            // Matching by pointer works because the mapped images still hold their references, so
            // MuPDF hands the device those same objects; a drawn image matching none is taken as
            // inline.
            for (const MappedImage& mapped : images) {
                if (mapped.image == drawn[i].image) {
                    dict = mapped.dict;
                    break;
                }
            }
            RowsOfDrawing(ctx, build, drawn[i], dict);
        }
    }
    fz_catch(ctx) {
        // Non-memory errors stop here but keep the rows built so far.
        return fz_caught(ctx) != FZ_ERROR_MEMORY;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Data and pixels

bool LoadRowImage(fz_context* ctx, pdf_document* doc, const StoredImageRow& row, fz_image** out) {
    fz_image* volatile image = nullptr;
    fz_try(ctx) {
        // Image rows already hold the image and keep one more reference; mask rows have only a
        // dict and are loaded now. Either way the caller owns one reference.
        image = row.image ? fz_keep_image(ctx, row.image) : pdf_load_image(ctx, doc, row.dict);
    }
    fz_catch(ctx) {
        return false;
    }
    *out = image;
    return true;
}

bool LoadCompressed(fz_context* ctx, pdf_document* doc, pdf_obj* dict, std::uint64_t worst_case,
                    fz_compressed_buffer** out) {
    fz_compressed_buffer* volatile buffer = nullptr;
    fz_try(ctx) {
        // worst_case is the size limit handed to MuPDF for the stream.
        buffer = pdf_load_compressed_stream(ctx, doc, pdf_to_num(ctx, dict),
                                            static_cast<size_t>(worst_case));
    }
    fz_catch(ctx) {
        return false;
    }
    *out = buffer;
    return true;
}

// Bytes of samples of a w x h image of n samples of bpc bits, rows padded to
// a byte; 0 when out of range.
std::uint64_t SampleBytes(int w, int h, int n, int bpc, std::uint64_t* row_bytes) {
    // Only depths of 1, 2, 4, 8 and 16 bits and up to FZ_MAX_COLORS samples are taken; 100 pixels
    // of 3 one-bit samples give a row of (300 + 7) / 8 = 38 bytes and 380 bytes for 10 rows.
    if (w < 1 || h < 1 || n < 1 || n > FZ_MAX_COLORS ||
        (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16))
        return 0;
    const std::uint64_t row = (std::uint64_t(w) * std::uint64_t(n) * std::uint64_t(bpc) + 7) / 8;
    const std::uint64_t total = row * std::uint64_t(h);
    // Past kMaxDecodedImageBytes the image counts as out of range.
    if (total > kMaxDecodedImageBytes)
        return 0;
    *row_bytes = row;
    return total;
}

// Reads the image's decoded samples into `samples` (already sized), zero
// filling what the data lacks. False when the image has no coded data of its
// own (JPEG 2000) or cannot be decoded.
bool ReadSamples(fz_context* ctx, fz_image* image, std::vector<std::uint8_t>& samples) {
    fz_compressed_buffer* buffer = fz_compressed_image_buffer(ctx, image);
    // JPEG 2000 images, among others, have no compressed buffer.
    if (!buffer)
        return false;
    fz_stream* volatile stream = nullptr;
    unsigned char* data = samples.data();
    const size_t size = samples.size();
    fz_try(ctx) {
        int factor = 0;
        // A factor of 0 asks for the image at full size.
        stream = fz_open_image_decomp_stream_from_buffer(ctx, buffer, &factor);
        size_t done = 0;
        // Reads until the buffer is full or the stream ends; what is not read stays as the zeros
        // the caller filled in.
        while (done < size) {
            const size_t n = fz_read(ctx, stream, data + done, size - done);
            if (n == 0)
                break;
            done += n;
        }
    }
    fz_always(ctx) {
        // Dropping a null stream is allowed, so this also covers an open that failed.
        fz_drop_stream(ctx, stream);
    }
    fz_catch(ctx) {
        return false;
    }
    return true;
}

// The image decoded by MuPDF in its own colour space (indexed images
// expanded), for images without coded data of their own.
bool UnscaledPixmap(fz_context* ctx, fz_image* image, fz_pixmap** out) {
    fz_pixmap* volatile pixmap = nullptr;
    fz_try(ctx) {
        pixmap = fz_get_unscaled_pixmap_from_image(ctx, image);
    }
    fz_catch(ctx) {
        return false;
    }
    *out = pixmap;
    return true;
}

// `pixmap` (no alpha, or alpha dropped) converted to RGB; raises nothing.
bool ToRgbPixmap(fz_context* ctx, fz_pixmap* pixmap, fz_pixmap** out) {
    fz_pixmap* volatile rgb = nullptr;
    fz_try(ctx) {
        // The last argument 0 asks for a result without alpha.
        rgb = fz_convert_pixmap(ctx, pixmap, fz_device_rgb(ctx), nullptr, nullptr,
                                fz_default_color_params, 0);
    }
    fz_catch(ctx) {
        return false;
    }
    *out = rgb;
    return true;
}

bool ConvertColor(fz_context* ctx, fz_colorspace* from, const float* in, float* rgb) {
    fz_try(ctx) {
        fz_convert_color(ctx, from, in, fz_device_rgb(ctx), rgb, nullptr, fz_default_color_params);
    }
    fz_catch(ctx) {
        return false;
    }
    return true;
}

// A pixmap over `samples` (n colour samples, no alpha) in `cs`, converted to
// RGB into `out`.
bool ConvertSamplesToRgb(fz_context* ctx, fz_colorspace* cs, int w, int h, int n,
                         std::vector<std::uint8_t>& samples, DecodedImage& out) {
    fz_pixmap* volatile source = nullptr;
    fz_pixmap* rgb = nullptr;
    fz_try(ctx) {
        // The pixmap wraps samples without copying them, with rows of w * n bytes; it is dropped
        // before samples can change.
        source = fz_new_pixmap_with_data(ctx, cs, w, h, nullptr, 0, w * n, samples.data());
    }
    fz_catch(ctx) {
        return false;
    }
    const bool converted = ToRgbPixmap(ctx, source, &rgb);
    fz_drop_pixmap(ctx, source);
    if (!converted)
        return false;
    bool ok = true;
    try {
        // Only the first three channels of each pixel are copied, into packed rows of w * 3 bytes.
        out.data.resize(std::size_t(w) * 3 * std::size_t(h));
        for (int y = 0; y < h; ++y) {
            const unsigned char* src = rgb->samples + std::size_t(y) * std::size_t(rgb->stride);
            std::uint8_t* dst = out.data.data() + std::size_t(y) * std::size_t(w) * 3;
            for (int x = 0; x < w; ++x)
                std::memcpy(dst + 3 * x, src + std::size_t(x) * rgb->n, 3);
        }
    } catch (...) {
        ok = false;
    }
    fz_drop_pixmap(ctx, rgb);
    // The allocation failure is raised as a C++ exception only after the pixmap is dropped,
    // outside any fz_try.
    if (!ok)
        throw std::bad_alloc();
    out.pixels.stride = w * 3;
    out.pixels.format = FPDF_PIXELS_RGB;
    out.pixels.converted = true;
    return true;
}

// Sample `x` of a packed row of `bpc`-bit samples.
unsigned SampleAt(const std::uint8_t* row, std::size_t x, int bpc) {
    // Samples are packed from the high bits down; for 2 bits, x = 5 is in byte 1 at shift 6 - 2 *
    // 1 = 4.
    switch (bpc) {
    case 1:
        return (row[x >> 3] >> (7 - (x & 7))) & 1u;
    case 2:
        return (row[x >> 2] >> (6 - 2 * (x & 3))) & 3u;
    case 4:
        return (row[x >> 1] >> (4 - 4 * (x & 1))) & 15u;
    case 8:
        return row[x];
    default:
        // 16-bit samples are big-endian, so byte 2x is the high byte.
        return row[2 * x]; // 16 bits: the high byte
    }
}

bool DecodeIndexed(fz_context* ctx, fz_image* image, const std::vector<std::uint8_t>& samples,
                   std::uint64_t row_bytes, DecodedImage& out) {
    fz_colorspace* cs = image->colorspace;
    fz_colorspace* base = cs->u.indexed.base;
    // The palette holds at most 256 entries, as many as an 8-bit index can reach.
    const int entries = std::min(cs->u.indexed.high + 1, 256);
    const int base_n = fz_colorspace_n(ctx, base);
    const enum fz_colorspace_type base_type = fz_colorspace_type(ctx, base);
    out.palette.assign(std::size_t(entries) * 3, 0);
    for (int i = 0; i < entries; ++i) {
        const unsigned char* entry = cs->u.indexed.lookup + std::size_t(i) * base_n;
        std::uint8_t* rgb = out.palette.data() + 3 * i;
        // RGB and grey bases are copied directly; any other base is converted one entry at a time,
        // each byte scaled to 0..1, and the image is marked converted.
        if (base_type == FZ_COLORSPACE_RGB && base_n == 3) {
            std::memcpy(rgb, entry, 3);
        } else if (base_type == FZ_COLORSPACE_GRAY && base_n == 1) {
            rgb[0] = rgb[1] = rgb[2] = entry[0];
        } else {
            float in[FZ_MAX_COLORS] = {}, result[3] = {};
            for (int c = 0; c < base_n && c < FZ_MAX_COLORS; ++c)
                in[c] = entry[c] / 255.0f;
            // One entry that fails to convert fails the whole image.
            if (!ConvertColor(ctx, base, in, result))
                return false;
            for (int c = 0; c < 3; ++c)
                rgb[c] =
                    static_cast<std::uint8_t>(std::lround(std::clamp(result[c], 0.0f, 1.0f) * 255));
            out.pixels.converted = true;
        }
    }
    const int w = image->w, h = image->h;
    // One byte per pixel index whatever the stored depth; Decode has already rejected indexed
    // depths above 8.
    out.data.resize(std::size_t(w) * std::size_t(h));
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = samples.data() + std::size_t(y) * row_bytes;
        std::uint8_t* dst = out.data.data() + std::size_t(y) * std::size_t(w);
        for (int x = 0; x < w; ++x)
            dst[x] = static_cast<std::uint8_t>(SampleAt(row, std::size_t(x), image->bpc));
    }
    out.pixels.format = FPDF_PIXELS_INDEXED;
    out.pixels.stride = w;
    return true;
}

// The colour key's opacity (PDF 1.4, 4.8.5): a pixel is left unpainted when
// each of its samples, as stored, lies within its component's range.
void KeyAlpha(fz_image* image, const std::vector<std::uint8_t>& samples, std::uint64_t row_bytes,
              int n, std::vector<std::uint8_t>& alpha) {
    // Keys are compared with raw samples before /Decode; a pixel is 0 (unpainted) only when every
    // component lies in its [min max] pair, so key [0 10 0 10 0 10] hides (5, 3, 10) but not (5,
    // 11, 0).
    const int w = image->w, h = image->h;
    alpha.assign(std::size_t(w) * std::size_t(h), 255);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = samples.data() + std::size_t(y) * row_bytes;
        std::uint8_t* dst = alpha.data() + std::size_t(y) * std::size_t(w);
        for (int x = 0; x < w; ++x) {
            bool inside = true;
            for (int c = 0; c < n && inside; ++c) {
                const int v = static_cast<int>(
                    SampleAt(row, std::size_t(x) * std::size_t(n) + std::size_t(c), image->bpc));
                inside = v >= image->colorkey[2 * c] && v <= image->colorkey[2 * c + 1];
            }
            if (inside)
                dst[x] = 0;
        }
    }
}

void DecodeBilevel(fz_image* image, const std::vector<std::uint8_t>& samples,
                   std::uint64_t row_bytes, DecodedImage& out) {
    // Packed 1-bit rows are kept as stored, padding bits included, with stride row_bytes.
    out.data = samples;
    // A /Decode of [1 0] turns the samples over.
    if (image->decode[0] > image->decode[1]) {
        // Each byte is turned over whole, padding bits too.
        for (std::uint8_t& byte : out.data)
            byte = static_cast<std::uint8_t>(~byte);
    }
    out.pixels.format = FPDF_PIXELS_BILEVEL;
    out.pixels.stride = static_cast<int>(row_bytes);
}

// Colour samples to 8 bits, /Decode applied; grey and RGB stay, the rest is
// converted to RGB.
bool DecodeColour(fz_context* ctx, fz_image* image, std::vector<std::uint8_t>& samples,
                  std::uint64_t row_bytes, DecodedImage& out) {
    const int w = image->w, h = image->h, n = image->n, bpc = image->bpc;
    // The largest sample value, capped at 8 bits: 4 bits give 15, and 16 bits give 255 to match
    // the high byte SampleAt returns.
    const unsigned max = (1u << std::min(bpc, 8)) - 1;
    // Lab samples go to MuPDF as it keeps them in a pixmap: L* 0..100 over
    // 0..255, a* and b* -128..127 as 0..255, which is what the default
    // /Decode [0 100 -128 127 -128 127] gives 8-bit samples.
    const bool lab = fz_colorspace_type(ctx, image->colorspace) == FZ_COLORSPACE_LAB && n == 3;
    const float* d = image->decode;
    // Only with the default ranges do 8-bit Lab bytes already mean what MuPDF expects.
    const bool labAsStored = lab && d[0] == 0 && d[1] == 100 && d[2] == -128 && d[3] == 127 &&
                             d[4] == -128 && d[5] == 127;
    std::vector<std::uint8_t> bytes;
    // At 8 bits rows are exactly w * n bytes, so the samples are moved over as they are; the
    // caller's vector is empty after this, which is why Decode computes the colour-key alpha
    // first.
    if (bpc == 8 && (!image->use_decode || labAsStored)) {
        // Already 8-bit samples in rows of w * n bytes: taken over as they are.
        bytes = std::move(samples);
    } else {
        bytes.resize(std::size_t(w) * n * std::size_t(h));
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* row = samples.data() + std::size_t(y) * row_bytes;
            std::uint8_t* dst = bytes.data() + std::size_t(y) * std::size_t(w) * n;
            for (std::size_t i = 0; i < std::size_t(w) * n; ++i) {
                // Each sample scaled to 0..1; a 4-bit 12 gives 0.8.
                double v = SampleAt(row, i, bpc) / double(max);
                const int c = static_cast<int>(i % std::size_t(n));
                if (lab) {
                    // Lab: the /Decode value is rescaled to MuPDF's byte ranges, so L* 50 gives
                    // 0.5 (128) and a* -128 gives 0.
                    const double value = d[2 * c] + v * (d[2 * c + 1] - d[2 * c]);
                    v = c == 0 ? value / 100 : (value + 128) / 255;
                } else if (image->use_decode) {
                    // /Decode maps 0..1 onto [Dmin Dmax]; [1 0] turns v into 1 - v.
                    v = d[2 * c] + v * (d[2 * c + 1] - d[2 * c]);
                }
                dst[i] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
            }
        }
    }
    // Marks that 16-bit samples were cut to 8 bits.
    out.pixels.reduced = bpc == 16;
    const enum fz_colorspace_type type = fz_colorspace_type(ctx, image->colorspace);
    if (type == FZ_COLORSPACE_GRAY && n == 1) {
        out.data = std::move(bytes);
        out.pixels.format = FPDF_PIXELS_GRAY;
        out.pixels.stride = w;
        return true;
    }
    if (type == FZ_COLORSPACE_RGB && n == 3) {
        out.data = std::move(bytes);
        out.pixels.format = FPDF_PIXELS_RGB;
        out.pixels.stride = w * 3;
        return true;
    }
    // CMYK, ICC, Lab and other spaces go to RGB; a failure here makes the caller try MuPDF's own
    // decoding.
    return ConvertSamplesToRgb(ctx, image->colorspace, w, h, n, bytes, out);
}

// Images without coded data of their own: MuPDF's pixmap, grey or RGB.
bool DecodeFromPixmap(fz_context* ctx, fz_image* image, DecodedImage& out) {
    fz_pixmap* pixmap = nullptr;
    if (!UnscaledPixmap(ctx, image, &pixmap))
        return false;
    const int w = pixmap->w, h = pixmap->h;
    // A grey pixmap stays grey; any other, RGB included, is converted to an RGB pixmap.
    const bool gray =
        pixmap->colorspace && fz_colorspace_type(ctx, pixmap->colorspace) == FZ_COLORSPACE_GRAY;
    fz_pixmap* rgb = nullptr;
    if (!gray && !ToRgbPixmap(ctx, pixmap, &rgb)) {
        fz_drop_pixmap(ctx, pixmap);
        return false;
    }
    const fz_pixmap* source = gray ? pixmap : rgb;
    const int channels = gray ? 1 : 3;
    bool ok = true;
    try {
        // Only the first channels of each pixel are copied, dropping any alpha MuPDF added.
        out.data.resize(std::size_t(w) * channels * std::size_t(h));
        for (int y = 0; y < h; ++y) {
            const unsigned char* src =
                source->samples + std::size_t(y) * std::size_t(source->stride);
            std::uint8_t* dst = out.data.data() + std::size_t(y) * std::size_t(w) * channels;
            for (int x = 0; x < w; ++x)
                std::memcpy(dst + x * channels, src + std::size_t(x) * source->n, channels);
        }
    } catch (...) {
        ok = false;
    }
    // rgb is null for grey pixmaps; dropping null is allowed.
    fz_drop_pixmap(ctx, rgb);
    fz_drop_pixmap(ctx, pixmap);
    if (!ok)
        throw std::bad_alloc();
    out.pixels.format = gray ? FPDF_PIXELS_GRAY : FPDF_PIXELS_RGB;
    out.pixels.stride = w * channels;
    // Converted only when the image's own space was not RGB; grey output, or an image with no
    // colour space, is not marked.
    out.pixels.converted = !gray && image->colorspace &&
                           fz_colorspace_type(ctx, image->colorspace) != FZ_COLORSPACE_RGB;
    return true;
}

bool DecodeSamples(fz_context* ctx, fz_image* image, std::vector<std::uint8_t>& samples,
                   std::uint64_t row_bytes, bool indexed, int n, DecodedImage& out,
                   std::string& error);

// Checks the size, decodes images without coded data through MuPDF's pixmap, otherwise reads the
// raw samples, derives the colour-key alpha and decodes by colour space.
bool Decode(fz_context* ctx, fz_image* image, DecodedImage& out, std::string& error) {
    const bool indexed =
        image->colorspace && fz_colorspace_type(ctx, image->colorspace) == FZ_COLORSPACE_INDEXED;
    // An image mask always has one sample per pixel.
    const int n = image->imagemask ? 1 : image->n;
    std::uint64_t row_bytes = 0;
    const std::uint64_t total = SampleBytes(image->w, image->h, n, image->bpc, &row_bytes);
    // Indexes above 8 bits are refused because DecodeIndexed stores each in a byte.
    if (total == 0 || (indexed && image->bpc > 8)) {
        error = "the image's size (" + std::to_string(image->w) + " x " + std::to_string(image->h) +
                ", " + std::to_string(n) + " x " + std::to_string(image->bpc) +
                " bits) is out of range";
        return false;
    }
    out.pixels.width = image->w;
    out.pixels.height = image->h;
    // No compressed buffer (JPEG 2000, for one): MuPDF's pixmap is the only source.
    if (!fz_compressed_image_buffer(ctx, image)) {
        if (DecodeFromPixmap(ctx, image, out))
            return true;
        error = "the image cannot be decoded";
        return false;
    }
    // Zero-filled so that data shorter than the image reads as zeros.
    std::vector<std::uint8_t> samples(static_cast<std::size_t>(total), 0);
    if (!ReadSamples(ctx, image, samples)) {
        error = "the image's data cannot be decoded";
        return false;
    }
    std::vector<std::uint8_t> key_alpha;
    // Computed from the samples before DecodeSamples, which may move them away.
    if (image->use_colorkey && !image->imagemask && n <= FZ_MAX_COLORS)
        KeyAlpha(image, samples, row_bytes, n, key_alpha);
    if (!DecodeSamples(ctx, image, samples, row_bytes, indexed, n, out, error))
        return false;
    out.key_alpha = std::move(key_alpha);
    return true;
}

// The samples read from the image's data to pixels, by colour space.
bool DecodeSamples(fz_context* ctx, fz_image* image, std::vector<std::uint8_t>& samples,
                   std::uint64_t row_bytes, bool indexed, int n, DecodedImage& out,
                   std::string& error) {
    if (indexed)
        return DecodeIndexed(ctx, image, samples, row_bytes, out) ||
               (error = "the image's palette cannot be converted", false);
    // One 1-bit component that is a stencil, has no colour space or is grey stays packed as
    // bilevel.
    if (n == 1 && image->bpc == 1 &&
        (image->imagemask || !image->colorspace ||
         fz_colorspace_type(ctx, image->colorspace) == FZ_COLORSPACE_GRAY)) {
        DecodeBilevel(image, samples, row_bytes, out);
        return true;
    }
    if (!image->colorspace) {
        error = "the image has no colour space";
        return false;
    }
    if (!DecodeColour(ctx, image, samples, row_bytes, out)) {
        // Colour spaces our conversion cannot take (a separation's tint
        // function, say) go through MuPDF's own decoding of the image.
        out = DecodedImage{};
        out.pixels.width = image->w;
        out.pixels.height = image->h;
        if (!DecodeFromPixmap(ctx, image, out)) {
            error = "the image's colours cannot be converted";
            return false;
        }
    }
    return true;
}

} // namespace

void ListStoredImages(fz_context* ctx, fz_page* page, std::vector<StoredImageRow>& rows) {
    // Pages that are not PDF pages give no rows.
    pdf_page* pdfpage = pdf_page_from_fz_page(ctx, page);
    if (!pdfpage)
        return;
    std::vector<MappedImage> images;
    std::unordered_set<int> visited;
    std::vector<DrawnImage> drawn;
    // The image objects are mapped, and their references held, before the page runs, so drawn
    // images can be matched by identity.
    bool oom = !MapPageImages(ctx, pdfpage, images, visited);
    if (!oom)
        RunDrawnImages(ctx, page, true, drawn);
    if (!oom)
        oom = !BuildRows(ctx, drawn, images, rows);
    // The drawing list and the mapped references are released either way; each row holds its own
    // references.
    DropDrawnImages(ctx, drawn);
    for (MappedImage& m : images) {
        fz_drop_image(ctx, m.image);
        pdf_drop_obj(ctx, m.dict);
    }
    if (oom) {
        // Every row in rows, including any held before the call, is released and the vector
        // cleared before bad_alloc is raised.
        DropStoredImages(ctx, rows);
        throw std::bad_alloc();
    }
}

void DropStoredImages(fz_context* ctx, std::vector<StoredImageRow>& rows) {
    for (StoredImageRow& row : rows) {
        fz_drop_image(ctx, row.image);
        pdf_drop_obj(ctx, row.dict);
    }
    rows.clear();
}

bool StoredImageData(fz_context* ctx, pdf_document* doc, const StoredImageRow& row,
                     std::vector<std::uint8_t>& data, std::string& error) {
    fz_compressed_buffer* owned = nullptr;
    fz_buffer* buffer = nullptr;
    if (row.dict) {
        std::uint64_t row_bytes = 0;
        // A decoded size serves as the worst case of the stored data, with at least one component
        // and 8 bits when unknown: 100 x 100 RGB at 8 bits gives 30000.
        const std::uint64_t worst =
            SampleBytes(row.info.width, row.info.height, std::max(row.info.components, 1),
                        row.info.bpc > 0 ? row.info.bpc : 8, &row_bytes);
        if (!LoadCompressed(ctx, doc, row.dict, worst > 0 ? worst : kMaxDecodedImageBytes,
                            &owned)) {
            error = "the image's data cannot be read";
            return false;
        }
        // The compressed buffer is owned here and dropped below.
        buffer = owned->buffer;
    } else if (row.image) {
        // Inline rows: the buffer belongs to the image and is not dropped here.
        fz_compressed_buffer* held = fz_compressed_image_buffer(ctx, row.image);
        buffer = held ? held->buffer : nullptr;
    }
    bool ok = buffer != nullptr;
    if (ok) {
        try {
            data.assign(buffer->data, buffer->data + buffer->len);
        } catch (...) {
            // The owned buffer is dropped before the exception goes on.
            fz_drop_compressed_buffer(ctx, owned);
            throw;
        }
    } else {
        error = "the image has no data of its own";
    }
    fz_drop_compressed_buffer(ctx, owned);
    return ok;
}

bool DecodeStoredImage(fz_context* ctx, pdf_document* doc, const StoredImageRow& row,
                       DecodedImage& out, std::string& error) {
    fz_image* image = nullptr;
    if (!LoadRowImage(ctx, doc, row, &image)) {
        error = "the image cannot be read";
        return false;
    }
    // Cleared so nothing of an earlier use of out remains.
    out = DecodedImage{};
    bool ok = false;
    try {
        ok = Decode(ctx, image, out, error);
    } catch (...) {
        fz_drop_image(ctx, image);
        throw;
    }
    fz_drop_image(ctx, image);
    if (ok) {
        // These pointers point into out's own vectors and hold only while those vectors are not
        // changed; palette_size counts 3-byte entries.
        out.pixels.data = out.data.data();
        out.pixels.palette = out.palette.empty() ? nullptr : out.palette.data();
        out.pixels.palette_size = static_cast<int>(out.palette.size() / 3);
        out.pixels.key_alpha = out.key_alpha.empty() ? nullptr : out.key_alpha.data();
    }
    return ok;
}

} // namespace pagora::pdfengine
