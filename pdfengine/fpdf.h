// The PDF engine: parsing, rendering, page objects and text of PDF files.
//
// A small C-style call interface in the manner of the FPDF_ family. Handles are
// opaque 32-bit values; 0 means none or failure. A closed handle is not handed
// out again for a long time (the counter wraps only after 2^32 handles), and a
// bad, closed or wrong-kind handle is harmless: calls on it return 0 or false.
// Only one thread, the engine's, may call the functions taking documents and
// pages; other threads render through renderers (FPDF_OpenRenderer below).
// Nothing of the library underneath is visible through this header, and the
// engine never prints to the terminal.
#pragma once

#include <cstdint>

using FPDF_DOCUMENT = std::uint32_t;
using FPDF_PAGE = std::uint32_t;
using FPDF_PAGEOBJECT = std::uint32_t;
using FPDF_BOOL = int;
using FPDF_WCHAR = std::uint16_t; // one UTF-16 code unit

// Page object type codes of FPDFPageObj_GetType.
constexpr int FPDF_PAGEOBJ_UNKNOWN = 0;
constexpr int FPDF_PAGEOBJ_TEXT = 1;
constexpr int FPDF_PAGEOBJ_PATH = 2;
constexpr int FPDF_PAGEOBJ_IMAGE = 3;

// Render flags. Only FPDF_ANNOT changes the result on this platform; the text
// options are accepted and ignored (text is always anti-aliased in grey).
constexpr int FPDF_ANNOT = 0x01;         // draw annotations and form fields
constexpr int FPDF_LCD_TEXT = 0x02;      // text tuned for LCD screens
constexpr int FPDF_NO_NATIVETEXT = 0x04; // third text option

// Largest bitmap the engine renders, in pixels (width x height). An A0 poster
// at 96 dpi is about 14 Mpx and the largest page PDF 1.4 allows (200 inches
// square) is about 368 Mpx; 2^27 pixels (134 Mpx, 402 MB at 24 bits) admits an
// 8400-point square page at 96 dpi (125 Mpx) and refuses /UserUnit posters.
constexpr std::int64_t FPDF_MAX_RENDER_PIXELS = std::int64_t{1} << 27;
// Largest width or height of a rendered bitmap.
constexpr int FPDF_MAX_RENDER_SIDE = 65535;

// The target of FPDF_RenderPage: 24-bit pixels in blue-green-red byte order,
// rows top-down, `stride` bytes from one row's start to the next (at least
// width * 3). The caller owns the memory.
struct FPDF_DC {
    std::uint8_t* scan0 = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
};

// Once before any other call; the argument is unused on this platform. A
// second call while the engine runs does nothing. Decoded images and fonts are
// kept for reuse up to 256 MB.
void FPDF_InitLibrary(void* instance = nullptr);
// Once, last. Closes whatever documents and pages are still open. The engine
// may be started again with FPDF_InitLibrary.
void FPDF_DestroyLibrary();

// Opens a PDF file by its path (UTF-8 on this platform). Returns 0 when the
// file is missing, empty, is not a PDF (the content is read as PDF whatever it
// is: an image renamed .pdf does not open), is damaged beyond repair, has no
// pages after repair, or needs a password other than `password`. A file with
// an empty user password opens with "" (or nullptr). Never prints.
FPDF_DOCUMENT FPDF_LoadDocument(const char* path, const char* password);
// Why the last FPDF_LoadDocument, FPDF_RenderPage or FPDFText_PDFToText
// failed, in English, for the command line: "file not found", "the file is
// empty", "the file cannot be read", "not a PDF file or damaged beyond
// repair", "no pages found: damaged beyond repair", "a password is required",
// "wrong password", or for rendering a sentence naming the refused size or
// area. Empty after a success of those calls. Valid until the next call.
const char* FPDF_GetLastErrorText();
// The engine underneath and its version, "MuPDF 1.21.1".
const char* FPDF_GetEngineVersion();
int FPDF_GetPageCount(FPDF_DOCUMENT document);
// Closes the document and every page still open on it (their handles and
// their objects' handles become invalid).
void FPDF_CloseDocument(FPDF_DOCUMENT document);

// Loads page `index` (from 0). Returns 0 for a bad document or index, or when
// the page cannot be parsed or has no area. The page's contents are read only
// when it is rendered or its objects are asked for.
FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int index);
void FPDF_ClosePage(FPDF_PAGE page);
// Size of the page as displayed, in points: crop box, /Rotate and /UserUnit
// applied. 0 for a bad handle.
double FPDF_GetPageWidth(FPDF_PAGE page);
double FPDF_GetPageHeight(FPDF_PAGE page);

// Draws the whole page, annotations included when `flags` has FPDF_ANNOT,
// scaled to exactly size_x x size_y pixels with its top-left corner at
// (start_x, start_y) of `dc`, over what `dc` holds already (the caller fills it
// white first). `rotate` counts quarter turns clockwise (0 to 3) applied to the
// page as displayed; with 1 or 3, pass the page's height as size_x. The page is
// scaled to the box in x and y separately. Drawing goes straight into `dc`'s
// memory: no other bitmap is made. Returns false and draws nothing for a bad
// handle, a size below 1, a size above the limits above, a rotation outside 0
// to 3, or a target that cannot hold the whole area (the area must lie inside
// dc); returns false too when the page's contents fail to draw, which may
// leave part of the page drawn. The reason is then in FPDF_GetLastErrorText.
FPDF_BOOL FPDF_RenderPage(const FPDF_DC& dc, FPDF_PAGE page, int start_x, int start_y, int size_x,
                          int size_y, int rotate, int flags);

// ---------------------------------------------------------------------------
// Rendering on other threads
//
// A renderer draws the pages of an open document on a thread other than the
// engine's. It has an engine context of its own, cloned from the engine's, so
// that the cache of fonts and decoded images is shared (behind locks), and a
// copy of the document of its own, read again from the same file with the
// same password when it first needs it. Its pages are the document's and come
// out in the same pixels as FPDF_RenderPage draws them. (A page is drawn
// whole: MuPDF draws anti-aliased text at the edges of a band of a page a
// little differently from the same rows of the whole page.)
//
// Call order: FPDF_OpenRenderer on the engine's thread; then the renderer's
// functions on one thread at a time (any thread, typically a worker); then
// FPDF_CloseRenderer, on the thread that used it last or on the engine's once
// that thread has ended, before the document closes and before
// FPDF_DestroyLibrary. Renderers never touch the engine's handles, so the
// engine's thread may go on using the document meanwhile.
struct FPDF_RENDERER_RECORD;
using FPDF_RENDERER = FPDF_RENDERER_RECORD*;

// A renderer of `document`, or null for a bad handle or when no context can
// be had (the reason in FPDF_GetLastErrorText).
FPDF_RENDERER FPDF_OpenRenderer(FPDF_DOCUMENT document);
// Closes the renderer, its copy of the document and its context; null is
// harmless.
void FPDF_CloseRenderer(FPDF_RENDERER renderer);
// The size of page `index` (from 0) as displayed, in points, as
// FPDF_GetPageWidth and FPDF_GetPageHeight give it. False, both 0, when the
// document copy cannot be read or the page cannot be loaded or has no area.
FPDF_BOOL FPDFRenderer_GetPageSize(FPDF_RENDERER renderer, int index, double* width,
                                   double* height);
// FPDF_RenderPage for page `index`, with the same arguments, checks and
// result. The page stays loaded until another page is asked for.
FPDF_BOOL FPDFRenderer_RenderPage(FPDF_RENDERER renderer, const FPDF_DC& dc, int index, int start_x,
                                  int start_y, int size_x, int size_y, int rotate, int flags);
// Why the renderer's last call failed, as FPDF_GetLastErrorText gives it for
// the engine's own calls; empty after a success.
const char* FPDFRenderer_GetLastErrorText(FPDF_RENDERER renderer);

// The page's objects. Only image objects are listed: every image the page's
// contents draw, in drawing order, directly, inside form XObjects, inline,
// inside tiling patterns, and image masks (stencils), each time it is drawn. An
// image's /SMask or /Mask is part of that image, not an object of its own, and
// images that only make up a soft mask group are not listed. Images of
// annotations (for example a stamp's appearance) are not page objects. The
// list is made when first asked for, and belongs to the page: closing the page
// invalidates its objects. A page whose contents break half way lists the
// images drawn before the break.
int FPDFPage_CountObject(FPDF_PAGE page);
FPDF_PAGEOBJECT FPDFPage_GetObject(FPDF_PAGE page, int index);
int FPDFPageObj_GetType(FPDF_PAGEOBJECT object);
// Bounding box in points, page space as displayed: origin at the lower-left
// corner, y upward (top >= bottom). The box of the image's transformed unit
// square; for a turned or skewed image it may reach past the page's edges.
// Any of the pointers may be null. Returns false for a bad handle.
FPDF_BOOL FPDFPageObj_GetBBox(FPDF_PAGEOBJECT object, double* left, double* top, double* right,
                              double* bottom);

// Text option of FPDFText_PageToText: the lines in the order the page's
// contents give them, columns not sorted out (to compare with the default).
constexpr int FPDF_TEXT_CONTENT_ORDER = 0x01;

// The text of the page, as displayed: lines in reading order (a page set in
// columns column by column, left to right; see FPDF_TEXT_CONTENT_ORDER),
// each ending in "\r\n" (CR LF), text outside the crop box left out, ligatures split into
// their letters. Characters above U+FFFF come as surrogate pairs; characters
// whose Unicode value the file does not give come as U+FFFD.
// With no buffer (or size 0): the length of the page's text in UTF-16 units,
// 0 when the page has no text or cannot be read. With a buffer of `size` units:
// fills it with up to `size` units (one fewer rather than split a surrogate
// pair) and returns the count written. No terminating zero is written or
// counted. A negative size, a bad document or page index give 0. `flag` is 0
// or FPDF_TEXT_CONTENT_ORDER. The last page's text is kept, so asking for the
// length and then the text extracts it once.
int FPDFText_PageToText(FPDF_DOCUMENT document, int page_index, FPDF_WCHAR* buffer, int size,
                        int flag);
// Opens `source` on its own (with `password`), writes the text of all its
// pages into `target` as UTF-8 without a byte-order mark: the same text as
// FPDFText_PageToText but with lines ending in "\n" as usual for text files on
// this platform, pages separated by a form feed ("\f", none after the last
// page). A page that cannot be read gives no text (FPDFText_GetLastSummary
// counts it). The target is written whole or not at all: an existing file is
// replaced only once the new text is complete, and a document being read
// (the source included) is never written. When no page has any text, nothing
// is written and the target stays as it was (FPDFText_GetLastSummary says
// so). Returns false, writing nothing, when the source cannot be opened or
// the target cannot be written; the reason is in FPDF_GetLastErrorText.
// Documents held open are not touched. `flag` is unused.
FPDF_BOOL FPDFText_PDFToText(const char* source, const char* target, int flag,
                             const char* password);

// What the last FPDFText_PDFToText found in the source: its pages, how many
// of them could not be read and the number (from 1) of the first such page,
// and whether any page had text. All zero when the source did not open.
struct FPDF_TEXTSUMMARY {
    int pages = 0;
    int unreadable = 0;
    int first_unreadable = 0;
    bool has_text = false;
};
FPDF_TEXTSUMMARY FPDFText_GetLastSummary();

// ---------------------------------------------------------------------------
// Images as they are stored in the file
//
// The stored images of a page: one row for every drawing of an image
// XObject or inline image by the page's contents (inside form XObjects too)
// and by its annotations' appearances, in drawing order, the contents first;
// after an image XObject with a /SMask or a /Mask image comes a row for that
// mask. The same object drawn twice gives two rows with the same object
// number. The list is made when first asked for and belongs to the page.

// Kinds of row (FPDF_IMAGEINFO::kind), as pdfimages -list names them.
constexpr int FPDF_IMAGE_IMAGE = 0;   // "image": an image with colours
constexpr int FPDF_IMAGE_STENCIL = 1; // "stencil": an image mask painted in a colour
constexpr int FPDF_IMAGE_MASK = 2;    // "mask": the /Mask image of the image before it
constexpr int FPDF_IMAGE_SMASK = 3;   // "smask": the /SMask of the image before it

// How the samples are stored (the image's last filter).
constexpr int FPDF_IMAGEENC_IMAGE = 0; // none, Flate, LZW, run length, ASCII filters
constexpr int FPDF_IMAGEENC_JPEG = 1;  // DCTDecode
constexpr int FPDF_IMAGEENC_JPX = 2;   // JPXDecode (JPEG 2000)
constexpr int FPDF_IMAGEENC_CCITT = 3; // CCITTFaxDecode
constexpr int FPDF_IMAGEENC_JBIG2 = 4; // JBIG2Decode

// Colour spaces, as the image dictionary names them.
constexpr int FPDF_IMAGECS_NONE = 0; // image masks: no colour space
constexpr int FPDF_IMAGECS_GRAY = 1; // DeviceGray, CalGray
constexpr int FPDF_IMAGECS_RGB = 2;  // DeviceRGB, CalRGB
constexpr int FPDF_IMAGECS_CMYK = 3; // DeviceCMYK
constexpr int FPDF_IMAGECS_LAB = 4;
constexpr int FPDF_IMAGECS_ICC = 5;   // ICCBased
constexpr int FPDF_IMAGECS_INDEX = 6; // Indexed
constexpr int FPDF_IMAGECS_SEP = 7;   // Separation
constexpr int FPDF_IMAGECS_DEVN = 8;  // DeviceN

struct FPDF_IMAGEINFO {
    int kind = FPDF_IMAGE_IMAGE;
    bool inline_image = false; // drawn with BI ... ID ... EI, no object of its own
    bool annotation = false;   // drawn by an annotation's appearance, not the contents
    int width = 0;             // in samples, as stored
    int height = 0;
    int color_space = FPDF_IMAGECS_NONE;
    int components = 0; // samples per pixel as stored (1 for indexed and masks)
    int bpc = 0;        // bits per sample as stored
    int encoding = FPDF_IMAGEENC_IMAGE;
    bool interpolate = false;
    // A /Mask array of colour ranges (a colour key): the samples inside the
    // ranges are not painted; see FPDF_IMAGEPIXELS::key_alpha.
    bool color_key = false;
    // The stored object of the row (0 for inline images); for a mask row the
    // mask's own object. `image_object` is the image object the row belongs
    // to: the same for images, the masked image for mask rows.
    int object_number = 0;
    int generation = 0;
    int image_object = 0;
    // Samples per inch as drawn on the displayed page (crop box, /Rotate and
    // /UserUnit applied) along the image's two axes.
    double x_ppi = 0;
    double y_ppi = 0;
    // Bytes of the stream as stored in the file (its /Length; for inline
    // images the bytes between ID and EI).
    std::int64_t stored_size = 0;
};

// The rows of the page's stored images; 0 for a bad handle. Images whose
// dictionaries cannot be read are left out, and a page whose contents break
// half way lists the images drawn before the break.
int FPDFPage_CountStoredImages(FPDF_PAGE page);
// Fills `info` for row `index` (from 0). False for a bad handle or index.
FPDF_BOOL FPDFPage_GetStoredImageInfo(FPDF_PAGE page, int index, FPDF_IMAGEINFO* info);

// The image's coded data as stored, with the filters before its own coding
// removed: for a JPEG or JPEG 2000 image the bytes of a .jpg or .jp2 file.
// Returns the length in bytes (0 on failure, the reason then in
// FPDF_GetLastErrorText); copies the data into `buffer` only when `size` is
// at least that length.
unsigned long FPDFPage_GetStoredImageData(FPDF_PAGE page, int index, void* buffer,
                                          unsigned long size);

// Decoded pixels of a stored image (FPDF_IMAGEPIXELS::format).
constexpr int FPDF_PIXELS_BILEVEL = 1; // 1 bit a pixel, leftmost in the top bit, 0 black
constexpr int FPDF_PIXELS_GRAY = 2;    // 8-bit grey, 0 black
constexpr int FPDF_PIXELS_RGB = 3;     // red, green, blue bytes
constexpr int FPDF_PIXELS_INDEXED = 4; // 8-bit indexes into `palette`

struct FPDF_IMAGEPIXELS {
    int width = 0;
    int height = 0;
    int format = 0;
    int stride = 0; // bytes from one row's start to the next, rows top-down
    const std::uint8_t* data = nullptr;
    int palette_size = 0;                  // entries of `palette` (INDEXED only)
    const std::uint8_t* palette = nullptr; // red, green, blue a entry
    bool converted = false; // colours converted to RGB from the stored space (CMYK, Lab, ...)
    bool reduced = false;   // 16-bit samples cut to their high 8 bits
    // For an image with a colour key: one byte a pixel, `width` bytes a row,
    // 0 where the stored samples lie inside the key's ranges (not painted)
    // and 255 elsewhere; null for other images.
    const std::uint8_t* key_alpha = nullptr;
};

// Decodes row `index` to its own pixels: 1-bit grey images and masks
// (CCITT, JBIG2 or not) as BILEVEL, the samples with their /Decode array
// applied (for a stencil or /Mask image 0 is the painted part); other grey
// images as GRAY, indexed images as INDEXED with the palette in RGB, RGB
// images as RGB, every other colour space converted to RGB. The pixels
// belong to the engine and stay valid until the next call of this function,
// or until the page closes. Returns false for a bad handle or index, an
// image whose sizes are out of range (more than 2^31 bytes decoded), or
// data that cannot be decoded; the reason is then in FPDF_GetLastErrorText.
// Data that ends early is filled up with zero samples, as viewers show it.
FPDF_BOOL FPDFPage_GetStoredImagePixels(FPDF_PAGE page, int index, FPDF_IMAGEPIXELS* pixels);
