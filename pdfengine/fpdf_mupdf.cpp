// fpdf.h over MuPDF.
//
// MuPDF reports errors by longjmp (fz_try / fz_catch). Every fz_try below sits
// in a function whose locals are plain values, so no C++ object is ever
// jumped over; C++ containers are filled only outside the fz_try blocks.
#include "pdfengine/fpdf.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "fileio/SafeFile.h"
#include "pdfengine/HandleTable.h"
#include "pdfengine/MupdfImageCollector.h"
#include "pdfengine/MupdfStoredImages.h"
#include "pdfengine/ReadingOrder.h"
#include "pdfengine/TextEncoding.h"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

namespace {

using pagora::pdfengine::HandleCounter;
using pagora::pdfengine::HandleTable;

// MuPDF keeps decoded images, fonts and parsed objects for reuse up to this size.
constexpr std::size_t kStoreLimit = std::size_t{256} << 20;

struct DocumentRecord {
    fz_document* doc = nullptr;
    int page_count = 0;
    // What it was opened with, for renderers that read it again.
    std::string path;
    std::string password;
    // The file, registered as an input no output may replace while open.
    pagora::TFileId file;
    bool file_registered = false;
};

struct ImageObject {
    FPDF_PAGE page = 0;
    double left = 0, top = 0, right = 0, bottom = 0; // y upward
};

struct PageRecord {
    FPDF_DOCUMENT document = 0;
    fz_page* page = nullptr;
    fz_rect bounds{};
    bool objects_listed = false;
    std::vector<FPDF_PAGEOBJECT> objects;
    bool stored_listed = false;
    std::vector<pagora::pdfengine::StoredImageRow> stored;
};

// The text of one page, kept so that asking for the length and then for the
// text extracts it only once.
struct TextCache {
    FPDF_DOCUMENT document = 0;
    int page_index = -1;
    int flag = 0;
    std::u16string text;
};

struct Engine {
    fz_context* ctx = nullptr;
    std::string last_error;
    std::string mupdf_message; // the last error MuPDF raised
    HandleCounter counter;
    HandleTable<DocumentRecord> documents{counter};
    HandleTable<PageRecord> pages{counter};
    HandleTable<ImageObject> objects{counter};
    TextCache text_cache;
    FPDF_TEXTSUMMARY text_summary; // of the last FPDFText_PDFToText
    // The pixels FPDFPage_GetStoredImagePixels handed out last, and their page.
    pagora::pdfengine::DecodedImage decoded;
    FPDF_PAGE decoded_page = 0;
};

Engine& TheEngine() {
    static Engine engine;
    return engine;
}

// The lock table MuPDF asks for before a context may be cloned: renderers on
// other threads share the engine's allocator, store and glyph cache.
std::mutex& MupdfLock(int lock) {
    static std::mutex locks[FZ_LOCK_MAX];
    return locks[lock];
}

void LockMupdf(void*, int lock) {
    MupdfLock(lock).lock();
}

void UnlockMupdf(void*, int lock) {
    MupdfLock(lock).unlock();
}

const fz_locks_context kMupdfLocks = {nullptr, LockMupdf, UnlockMupdf};

// MuPDF would print errors and warnings to stderr; the engine keeps the last
// error for its messages and drops warnings (damaged files give many).
void OnMupdfError(void* user, const char* message) {
    auto* engine = static_cast<Engine*>(user);
    try {
        engine->mupdf_message = message ? message : "";
    } catch (...) {
        engine->mupdf_message.clear();
    }
}

void OnMupdfWarning(void*, const char*) {}

void SetError(std::string text) {
    TheEngine().last_error = std::move(text);
}

std::string WithMupdfReason(const char* what) {
    const std::string& reason = TheEngine().mupdf_message;
    return reason.empty() ? std::string(what) : std::string(what) + ": " + reason;
}

// ---------------------------------------------------------------------------
// Opening documents

enum class OpenStatus {
    Ok,
    NoFile,
    NotReadable,
    Empty,
    NotPdf,
    NoPages,
    NeedsPassword,
    WrongPassword
};

// The page tree as it really is. A document's /Count entries are claims:
// a 600-byte file may say it has two billion pages over three real ones, and
// a /Kids entry may lead back to one of its own ancestors. Before anything
// asks for a page, the tree is walked once, every node's /Count is set to
// the pages really below it, entries that loop back or lie deeper than any
// real document nests are taken out, and so is everything past a budget of
// entries that grows with the file's objects (a tree that reuses its own
// nodes to multiply its pages gets no further than that). The document is
// changed in memory only; MuPDF's page lookup then finds exactly the pages
// counted here.
constexpr int kMaxPageTreeDepth = 64;

struct PageTreeWalk {
    fz_context* ctx;
    long long budget;            // entries still to visit
    int path[kMaxPageTreeDepth]; // object numbers from the root down
    int depth;
};

// A node with kids, by the rule MuPDF's page lookup applies.
bool IsPageTreeNode(fz_context* ctx, pdf_obj* node) {
    pdf_obj* type = pdf_dict_get(ctx, node, PDF_NAME(Type));
    if (type)
        return pdf_name_eq(ctx, type, PDF_NAME(Pages));
    return pdf_dict_get(ctx, node, PDF_NAME(Kids)) && !pdf_dict_get(ctx, node, PDF_NAME(MediaBox));
}

bool OnPath(const PageTreeWalk& walk, int number) {
    for (int i = 0; i < walk.depth; ++i)
        if (walk.path[i] == number)
            return true;
    return false;
}

// The pages below `node`, its /Kids mended as described above. Raises
// MuPDF errors; no C++ objects live here.
int CountTreePages(PageTreeWalk& walk, pdf_obj* node) {
    fz_context* ctx = walk.ctx;
    pdf_obj* kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
    int total = 0;
    int i = 0;
    while (i < pdf_array_len(ctx, kids)) {
        pdf_obj* kid = pdf_array_get(ctx, kids, i);
        bool keep = --walk.budget >= 0;
        if (keep && IsPageTreeNode(ctx, kid)) {
            const int number = pdf_to_num(ctx, kid); // 0 for a direct object
            keep = walk.depth < kMaxPageTreeDepth && (number == 0 || !OnPath(walk, number));
            if (keep) {
                walk.path[walk.depth++] = number;
                const int below = CountTreePages(walk, kid);
                --walk.depth;
                if (pdf_dict_get_int(ctx, kid, PDF_NAME(Count)) != below)
                    pdf_dict_put_int(ctx, kid, PDF_NAME(Count), below);
                total += below;
            }
        } else if (keep) {
            // A page, or whatever stands in its place: MuPDF counts it as
            // one, and it fails when loaded.
            ++total;
        }
        if (keep)
            ++i;
        else
            pdf_array_delete(ctx, kids, i);
    }
    return total;
}

// The number of pages `doc` really has, its page tree mended to match.
int MendPageTree(fz_context* ctx, pdf_document* doc) {
    PageTreeWalk walk{};
    walk.ctx = ctx;
    // Every page and every node is an object of its own: a tree that needs
    // more entries than twice the objects reuses nodes.
    walk.budget = 2LL * pdf_xref_len(ctx, doc) + 64;
    pdf_obj* root = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/Pages");
    if (!pdf_is_dict(ctx, root))
        return 0;
    walk.path[walk.depth++] = pdf_to_num(ctx, root);
    const int pages = CountTreePages(walk, root);
    if (pdf_dict_get_int(ctx, root, PDF_NAME(Count)) != pages)
        pdf_dict_put_int(ctx, root, PDF_NAME(Count), pages);
    return pages;
}

// The MuPDF part of opening: no C++ objects live here.
OpenStatus OpenWithMupdf(fz_context* ctx, const char* path, const char* password,
                         fz_document** out_doc, int* out_pages) {
    fz_document* volatile doc = nullptr;
    volatile OpenStatus status = OpenStatus::Ok;
    volatile int pages = 0;
    fz_try(ctx) {
        // Opened as PDF whatever the content looks like: a PNG or a text file
        // named .pdf must fail here, not be shown as an image or as text.
        doc = &pdf_open_document(ctx, path)->super;
    }
    fz_catch(ctx) {
        return OpenStatus::NotPdf;
    }
    fz_try(ctx) {
        if (fz_needs_password(ctx, doc)) {
            // An empty user password has been tried already by MuPDF.
            if (!fz_authenticate_password(ctx, doc, password ? password : ""))
                status =
                    (password && *password) ? OpenStatus::WrongPassword : OpenStatus::NeedsPassword;
        }
        if (status == OpenStatus::Ok) {
            pages = MendPageTree(ctx, pdf_document_from_fz_document(ctx, doc));
            // A repaired file can come out with no pages at all.
            if (pages <= 0)
                status = OpenStatus::NoPages;
        }
    }
    fz_catch(ctx) {
        status = OpenStatus::NotPdf;
    }
    if (status != OpenStatus::Ok) {
        fz_drop_document(ctx, doc);
        return status;
    }
    *out_doc = doc;
    *out_pages = pages;
    return OpenStatus::Ok;
}

OpenStatus CheckFile(const char* path) {
    struct stat info {};
    if (::stat(path, &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? OpenStatus::NoFile : OpenStatus::NotReadable;
    if (!S_ISREG(info.st_mode))
        return OpenStatus::NotReadable;
    if (info.st_size == 0)
        return OpenStatus::Empty;
    std::FILE* file = std::fopen(path, "rb");
    if (!file)
        return OpenStatus::NotReadable;
    std::fclose(file);
    return OpenStatus::Ok;
}

const char* OpenStatusText(OpenStatus status) {
    switch (status) {
    case OpenStatus::Ok:
        return "";
    case OpenStatus::NoFile:
        return "file not found";
    case OpenStatus::NotReadable:
        return "the file cannot be read";
    case OpenStatus::Empty:
        return "the file is empty";
    case OpenStatus::NotPdf:
        return "not a PDF file or damaged beyond repair";
    case OpenStatus::NoPages:
        return "no pages found: damaged beyond repair";
    case OpenStatus::NeedsPassword:
        return "a password is required";
    case OpenStatus::WrongPassword:
        return "wrong password";
    }
    return "cannot open the file";
}

// Opens `path` for the engine's own use; the reason of a failure goes to
// FPDF_GetLastErrorText.
fz_document* OpenDocument(const char* path, const char* password, int* page_count) {
    Engine& engine = TheEngine();
    if (!engine.ctx) {
        SetError("the PDF engine is not initialised");
        return nullptr;
    }
    if (!path || !*path) {
        SetError("no file name given");
        return nullptr;
    }
    OpenStatus status = CheckFile(path);
    fz_document* doc = nullptr;
    if (status == OpenStatus::Ok)
        status = OpenWithMupdf(engine.ctx, path, password, &doc, page_count);
    if (status != OpenStatus::Ok) {
        SetError(OpenStatusText(status));
        return nullptr;
    }
    return doc;
}

// ---------------------------------------------------------------------------
// Pages

bool LoadMupdfPage(fz_context* ctx, fz_document* doc, int index, fz_page** out_page,
                   fz_rect* out_bounds) {
    fz_page* volatile page = nullptr;
    fz_try(ctx) {
        page = fz_load_page(ctx, doc, index);
        // Crop box, /Rotate and /UserUnit applied: the page as displayed.
        *out_bounds = fz_bound_page(ctx, page);
    }
    fz_catch(ctx) {
        fz_drop_page(ctx, page);
        return false;
    }
    *out_page = page;
    return true;
}

// ---------------------------------------------------------------------------
// Closing

void DropPageRecord(Engine& engine, PageRecord& record) {
    for (FPDF_PAGEOBJECT object : record.objects)
        engine.objects.Erase(object);
    record.objects.clear();
    pagora::pdfengine::DropStoredImages(engine.ctx, record.stored);
    fz_drop_page(engine.ctx, record.page);
    record.page = nullptr;
}

// ---------------------------------------------------------------------------
// Text

// The page's text as code points, '\n' after every line; empty when the page
// cannot be read. Lines come in MuPDF's order, block by block, except that
// columns are read one after the other (see ReadingOrder.h).
bool ExtractStext(fz_context* ctx, fz_document* doc, int index, fz_stext_page** out) {
    fz_page* volatile page = nullptr;
    fz_stext_page* volatile text = nullptr;
    fz_try(ctx) {
        page = fz_load_page(ctx, doc, index);
        fz_stext_options options{};
        // Only what is visible: text outside the crop box (printer's marks,
        // slug lines) is left out.
        options.flags = FZ_STEXT_MEDIABOX_CLIP;
        text = fz_new_stext_page_from_page(ctx, page, &options);
    }
    fz_always(ctx) {
        fz_drop_page(ctx, page);
    }
    fz_catch(ctx) {
        return false;
    }
    *out = text;
    return true;
}

std::u32string PageText(fz_context* ctx, fz_document* doc, int index, bool* readable = nullptr,
                        bool by_columns = true) {
    fz_stext_page* stext = nullptr;
    const bool read = ExtractStext(ctx, doc, index, &stext);
    if (readable)
        *readable = read;
    if (!read)
        return {};
    std::u32string text;
    try {
        std::vector<fz_stext_line*> lines;
        std::vector<pagora::pdfengine::LineBox> boxes;
        for (fz_stext_block* block = stext->first_block; block; block = block->next) {
            if (block->type != FZ_STEXT_BLOCK_TEXT)
                continue;
            for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
                lines.push_back(line);
                boxes.push_back({line->bbox.x0, line->bbox.y0, line->bbox.x1, line->bbox.y1});
            }
        }
        // Columns are read one after the other.
        std::vector<std::size_t> order(lines.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        if (by_columns)
            order = pagora::pdfengine::ColumnOrder(boxes);
        for (std::size_t line : order) {
            for (fz_stext_char* ch = lines[line]->first_char; ch; ch = ch->next) {
                if (ch->c != 0)
                    text.push_back(pagora::pdfengine::ValidCodePoint(ch->c));
            }
            text.push_back(U'\n');
        }
    } catch (...) {
        text.clear();
    }
    fz_drop_stext_page(ctx, stext);
    return text;
}

// ---------------------------------------------------------------------------
// Rendering

fz_matrix PageToBox(fz_rect bounds, int quarter_turns, int size_x, int size_y) {
    fz_matrix m = fz_rotate(static_cast<float>(90 * quarter_turns));
    const fz_rect turned = fz_transform_rect(bounds, m);
    m = fz_concat(m, fz_translate(-turned.x0, -turned.y0));
    const float w = turned.x1 - turned.x0;
    const float h = turned.y1 - turned.y0;
    return fz_concat(m, fz_scale(static_cast<float>(size_x) / w, static_cast<float>(size_y) / h));
}

bool DrawPage(fz_context* ctx, fz_page* page, unsigned char* samples, int stride, int w, int h,
              fz_matrix ctm, bool annotations) {
    fz_pixmap* volatile pixmap = nullptr;
    fz_device* volatile dev = nullptr;
    fz_try(ctx) {
        // Drawn straight into the caller's memory: BGR, no alpha, its stride.
        pixmap =
            fz_new_pixmap_with_data(ctx, fz_device_bgr(ctx), w, h, nullptr, 0, stride, samples);
        dev = fz_new_draw_device(ctx, fz_identity, pixmap);
        if (annotations)
            fz_run_page(ctx, page, dev, ctm, nullptr);
        else
            fz_run_page_contents(ctx, page, dev, ctm, nullptr);
        fz_close_device(ctx, dev);
    }
    fz_always(ctx) {
        fz_drop_device(ctx, dev);
        fz_drop_pixmap(ctx, pixmap);
    }
    fz_catch(ctx) {
        return false;
    }
    return true;
}

// What is wrong with drawing a page at size_x x size_y pixels into `dc` at
// (start_x, start_y), or "" when nothing is.
std::string RenderAreaProblem(const FPDF_DC& dc, int start_x, int start_y, int size_x, int size_y,
                              int rotate) {
    if (size_x < 1 || size_y < 1)
        return "the bitmap size must be at least 1 x 1 pixel";
    if (size_x > FPDF_MAX_RENDER_SIDE || size_y > FPDF_MAX_RENDER_SIDE ||
        std::int64_t{size_x} * size_y > FPDF_MAX_RENDER_PIXELS)
        return "the page would be " + std::to_string(size_x) + " x " + std::to_string(size_y) +
               " pixels, more than the " + std::to_string(FPDF_MAX_RENDER_PIXELS / 1000000) +
               " megapixels (at most " + std::to_string(FPDF_MAX_RENDER_SIDE) +
               " a side) the engine renders";
    if (rotate < 0 || rotate > 3)
        return "the rotation must be 0 to 3 quarter turns";
    if (!dc.scan0 || dc.width < 1 || dc.height < 1 ||
        std::int64_t{dc.stride} < std::int64_t{dc.width} * 3)
        return "the target bitmap is not valid";
    if (start_x < 0 || start_y < 0 || std::int64_t{start_x} + size_x > dc.width ||
        std::int64_t{start_y} + size_y > dc.height)
        return "the area does not fit in the target bitmap";
    return {};
}

// ---------------------------------------------------------------------------
// Page objects

void ListObjects(Engine& engine, FPDF_PAGE handle, PageRecord& record) {
    if (record.objects_listed)
        return;
    record.objects_listed = true;
    std::vector<fz_rect> boxes;
    // A page whose contents break half way keeps the images found before.
    pagora::pdfengine::CollectPageImages(engine.ctx, record.page, boxes);
    const fz_rect b = record.bounds;
    for (const fz_rect& r : boxes) {
        ImageObject object;
        object.page = handle;
        object.left = static_cast<double>(r.x0) - b.x0;
        object.right = static_cast<double>(r.x1) - b.x0;
        object.bottom = static_cast<double>(b.y1) - r.y1;
        object.top = static_cast<double>(b.y1) - r.y0;
        const FPDF_PAGEOBJECT id = engine.objects.Add(object);
        if (id == 0)
            break;
        record.objects.push_back(id);
    }
}

} // namespace

// ---------------------------------------------------------------------------

void FPDF_InitLibrary(void*) {
    Engine& engine = TheEngine();
    if (engine.ctx)
        return;
    engine.ctx = fz_new_context(nullptr, &kMupdfLocks, kStoreLimit);
    if (!engine.ctx)
        return;
    fz_set_error_callback(engine.ctx, OnMupdfError, &engine);
    fz_set_warning_callback(engine.ctx, OnMupdfWarning, &engine);
    engine.last_error.clear();
}

void FPDF_DestroyLibrary() {
    Engine& engine = TheEngine();
    if (!engine.ctx)
        return;
    engine.pages.ForEach([&](FPDF_PAGE, PageRecord& record) {
        pagora::pdfengine::DropStoredImages(engine.ctx, record.stored);
        fz_drop_page(engine.ctx, record.page);
    });
    engine.decoded = pagora::pdfengine::DecodedImage{};
    engine.decoded_page = 0;
    engine.documents.ForEach([&](FPDF_DOCUMENT, DocumentRecord& record) {
        fz_drop_document(engine.ctx, record.doc);
        if (record.file_registered)
            pagora::RemoveInputFile(record.file);
    });
    engine.objects.Clear();
    engine.pages.Clear();
    engine.documents.Clear();
    engine.text_cache = TextCache{};
    fz_drop_context(engine.ctx);
    engine.ctx = nullptr;
}

FPDF_DOCUMENT FPDF_LoadDocument(const char* path, const char* password) {
    Engine& engine = TheEngine();
    engine.last_error.clear();
    engine.mupdf_message.clear();
    int page_count = 0;
    fz_document* doc = OpenDocument(path, password, &page_count);
    if (!doc)
        return 0;
    DocumentRecord record;
    record.doc = doc;
    record.page_count = page_count;
    try {
        record.path = path;
        record.password = password ? password : "";
    } catch (const std::bad_alloc&) {
        fz_drop_document(engine.ctx, doc);
        SetError("not enough memory");
        return 0;
    }
    record.file_registered = pagora::FileIdOf(path, record.file);
    const FPDF_DOCUMENT handle = engine.documents.Add(record);
    if (handle == 0) {
        fz_drop_document(engine.ctx, doc);
        SetError("too many open handles");
    } else if (record.file_registered) {
        pagora::AddInputFile(record.file);
    }
    return handle;
}

const char* FPDF_GetLastErrorText() {
    return TheEngine().last_error.c_str();
}

const char* FPDF_GetEngineVersion() {
    return "MuPDF " FZ_VERSION;
}

int FPDF_GetPageCount(FPDF_DOCUMENT document) {
    const DocumentRecord* record = TheEngine().documents.Find(document);
    return record ? record->page_count : 0;
}

void FPDF_CloseDocument(FPDF_DOCUMENT document) {
    Engine& engine = TheEngine();
    DocumentRecord* record = engine.documents.Find(document);
    if (!record)
        return;
    // Pages still open on the document close with it.
    std::vector<FPDF_PAGE> open_pages;
    engine.pages.ForEach([&](FPDF_PAGE handle, const PageRecord& page) {
        if (page.document == document)
            open_pages.push_back(handle);
    });
    for (FPDF_PAGE page : open_pages)
        FPDF_ClosePage(page);
    if (engine.text_cache.document == document)
        engine.text_cache = TextCache{};
    fz_drop_document(engine.ctx, record->doc);
    if (record->file_registered)
        pagora::RemoveInputFile(record->file);
    engine.documents.Erase(document);
}

FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int index) {
    Engine& engine = TheEngine();
    const DocumentRecord* doc = engine.documents.Find(document);
    if (!doc || index < 0 || index >= doc->page_count)
        return 0;
    fz_context* ctx = engine.ctx;
    fz_page* page = nullptr;
    fz_rect bounds{};
    if (!LoadMupdfPage(ctx, doc->doc, index, &page, &bounds))
        return 0;
    const float w = bounds.x1 - bounds.x0;
    const float h = bounds.y1 - bounds.y0;
    if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) {
        fz_drop_page(ctx, page);
        return 0;
    }
    PageRecord record;
    record.document = document;
    record.page = page;
    record.bounds = bounds;
    const FPDF_PAGE handle = engine.pages.Add(std::move(record));
    if (handle == 0)
        fz_drop_page(ctx, page);
    return handle;
}

void FPDF_ClosePage(FPDF_PAGE page) {
    Engine& engine = TheEngine();
    PageRecord* record = engine.pages.Find(page);
    if (!record)
        return;
    DropPageRecord(engine, *record);
    engine.pages.Erase(page);
    if (engine.decoded_page == page) {
        engine.decoded = pagora::pdfengine::DecodedImage{};
        engine.decoded_page = 0;
    }
}

double FPDF_GetPageWidth(FPDF_PAGE page) {
    const PageRecord* record = TheEngine().pages.Find(page);
    return record ? static_cast<double>(record->bounds.x1) - record->bounds.x0 : 0.0;
}

double FPDF_GetPageHeight(FPDF_PAGE page) {
    const PageRecord* record = TheEngine().pages.Find(page);
    return record ? static_cast<double>(record->bounds.y1) - record->bounds.y0 : 0.0;
}

FPDF_BOOL FPDF_RenderPage(const FPDF_DC& dc, FPDF_PAGE page, int start_x, int start_y, int size_x,
                          int size_y, int rotate, int flags) {
    Engine& engine = TheEngine();
    engine.last_error.clear();
    engine.mupdf_message.clear();
    const PageRecord* record = engine.pages.Find(page);
    if (!record) {
        SetError("no such page");
        return false;
    }
    if (std::string problem = RenderAreaProblem(dc, start_x, start_y, size_x, size_y, rotate);
        !problem.empty()) {
        SetError(std::move(problem));
        return false;
    }
    std::uint8_t* origin = dc.scan0 +
                           static_cast<std::size_t>(start_y) * static_cast<std::size_t>(dc.stride) +
                           static_cast<std::size_t>(start_x) * 3;
    const fz_matrix ctm = PageToBox(record->bounds, rotate, size_x, size_y);
    if (!DrawPage(engine.ctx, record->page, origin, dc.stride, size_x, size_y, ctm,
                  (flags & FPDF_ANNOT) != 0)) {
        SetError(WithMupdfReason("cannot render the page"));
        return false;
    }
    return true;
}

int FPDFPage_CountObject(FPDF_PAGE page) {
    Engine& engine = TheEngine();
    PageRecord* record = engine.pages.Find(page);
    if (!record)
        return 0;
    ListObjects(engine, page, *record);
    return static_cast<int>(record->objects.size());
}

FPDF_PAGEOBJECT FPDFPage_GetObject(FPDF_PAGE page, int index) {
    Engine& engine = TheEngine();
    PageRecord* record = engine.pages.Find(page);
    if (!record || index < 0)
        return 0;
    ListObjects(engine, page, *record);
    if (static_cast<std::size_t>(index) >= record->objects.size())
        return 0;
    return record->objects[static_cast<std::size_t>(index)];
}

int FPDFPageObj_GetType(FPDF_PAGEOBJECT object) {
    return TheEngine().objects.Find(object) ? FPDF_PAGEOBJ_IMAGE : FPDF_PAGEOBJ_UNKNOWN;
}

FPDF_BOOL FPDFPageObj_GetBBox(FPDF_PAGEOBJECT object, double* left, double* top, double* right,
                              double* bottom) {
    const ImageObject* record = TheEngine().objects.Find(object);
    if (!record)
        return false;
    if (left)
        *left = record->left;
    if (top)
        *top = record->top;
    if (right)
        *right = record->right;
    if (bottom)
        *bottom = record->bottom;
    return true;
}

int FPDFText_PageToText(FPDF_DOCUMENT document, int page_index, FPDF_WCHAR* buffer, int size,
                        int flag) {
    Engine& engine = TheEngine();
    const DocumentRecord* doc = engine.documents.Find(document);
    if (!doc || page_index < 0 || page_index >= doc->page_count || size < 0)
        return 0;
    TextCache& cache = engine.text_cache;
    flag &= FPDF_TEXT_CONTENT_ORDER;
    if (cache.document != document || cache.page_index != page_index || cache.flag != flag) {
        cache = TextCache{};
        std::u16string text;
        try {
            for (char32_t cp : PageText(engine.ctx, doc->doc, page_index, nullptr,
                                        (flag & FPDF_TEXT_CONTENT_ORDER) == 0)) {
                if (cp == U'\n') {
                    text += u"\r\n";
                } else {
                    pagora::pdfengine::AppendUtf16(text, cp);
                }
            }
        } catch (...) {
            return 0;
        }
        cache.document = document;
        cache.page_index = page_index;
        cache.flag = flag;
        cache.text = std::move(text);
    }
    const std::u16string& text = cache.text;
    const std::size_t max_count = static_cast<std::size_t>(std::numeric_limits<int>::max());
    if (!buffer || size == 0)
        return static_cast<int>(std::min(text.size(), max_count));
    const std::size_t count =
        pagora::pdfengine::Utf16PrefixLength(text, static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < count; ++i)
        buffer[i] = static_cast<FPDF_WCHAR>(text[i]);
    return static_cast<int>(count);
}

FPDF_BOOL FPDFText_PDFToText(const char* source, const char* target, int, const char* password) {
    Engine& engine = TheEngine();
    engine.last_error.clear();
    engine.mupdf_message.clear();
    engine.text_summary = FPDF_TEXTSUMMARY{};
    if (!target || !*target) {
        SetError("no target file name given");
        return false;
    }
    int page_count = 0;
    fz_document* doc = OpenDocument(source, password, &page_count);
    if (!doc)
        return false;
    // The source is read while the target is written: it may not be the
    // target, under any name.
    pagora::TFileId sourceId;
    const bool sourceKnown = pagora::FileIdOf(source, sourceId);
    if (sourceKnown)
        pagora::AddInputFile(sourceId);
    // Written whole or not at all: the text goes to a temporary file that
    // replaces the target only when complete; a device, a pipe or a link to
    // one is written straight through.
    pagora::TAtomicFile out;
    int error = out.Open(target);
    FPDF_TEXTSUMMARY summary;
    summary.pages = page_count;
    try {
        std::string utf8;
        for (int index = 0; index < page_count && error == 0; ++index) {
            utf8.clear();
            if (index > 0)
                utf8.push_back('\f');
            bool readable = true;
            const std::u32string text = PageText(engine.ctx, doc, index, &readable);
            if (!readable && summary.unreadable++ == 0)
                summary.first_unreadable = index + 1;
            summary.has_text = summary.has_text || !text.empty();
            for (char32_t cp : text)
                pagora::pdfengine::AppendUtf8(utf8, cp);
            errno = 0;
            if (std::fwrite(utf8.data(), 1, utf8.size(), out.Stream()) != utf8.size())
                error = errno != 0 ? errno : EIO;
        }
    } catch (...) {
        error = ENOMEM;
    }
    fz_drop_document(engine.ctx, doc);
    if (error != 0)
        out.SetWriteError(error);
    if (error == 0 && !summary.has_text)
        out.Discard(); // nothing to save: the target stays as it was
    else if (out.Stream() != nullptr)
        error = out.Commit();
    if (sourceKnown)
        pagora::RemoveInputFile(sourceId);
    engine.text_summary = summary;
    if (error != 0) {
        SetError("cannot write the text file: " + pagora::FileErrorText(error));
        return false;
    }
    return true;
}

FPDF_TEXTSUMMARY FPDFText_GetLastSummary() {
    return TheEngine().text_summary;
}

// ---------------------------------------------------------------------------
// Stored images

namespace {

// The page's stored-image row `index`, listing them first; null for a bad
// handle or index.
const pagora::pdfengine::StoredImageRow* StoredRow(Engine& engine, FPDF_PAGE page, int index,
                                                   PageRecord** page_record = nullptr) {
    PageRecord* record = engine.pages.Find(page);
    if (!record)
        return nullptr;
    if (!record->stored_listed) {
        record->stored_listed = true;
        try {
            pagora::pdfengine::ListStoredImages(engine.ctx, record->page, record->stored);
        } catch (const std::bad_alloc&) {
            record->stored.clear();
        }
    }
    if (page_record)
        *page_record = record;
    if (index < 0 || static_cast<std::size_t>(index) >= record->stored.size())
        return nullptr;
    return &record->stored[static_cast<std::size_t>(index)];
}

pdf_document* PdfDocumentOf(Engine& engine, const PageRecord& record) {
    const DocumentRecord* doc = engine.documents.Find(record.document);
    return doc ? pdf_document_from_fz_document(engine.ctx, doc->doc) : nullptr;
}

} // namespace

int FPDFPage_CountStoredImages(FPDF_PAGE page) {
    Engine& engine = TheEngine();
    PageRecord* record = nullptr;
    StoredRow(engine, page, -1, &record);
    return record ? static_cast<int>(record->stored.size()) : 0;
}

FPDF_BOOL FPDFPage_GetStoredImageInfo(FPDF_PAGE page, int index, FPDF_IMAGEINFO* info) {
    const pagora::pdfengine::StoredImageRow* row = StoredRow(TheEngine(), page, index);
    if (!row || !info)
        return false;
    *info = row->info;
    return true;
}

unsigned long FPDFPage_GetStoredImageData(FPDF_PAGE page, int index, void* buffer,
                                          unsigned long size) {
    Engine& engine = TheEngine();
    engine.last_error.clear();
    PageRecord* record = nullptr;
    const pagora::pdfengine::StoredImageRow* row = StoredRow(engine, page, index, &record);
    if (!row) {
        SetError("no such image");
        return 0;
    }
    std::vector<std::uint8_t> data;
    std::string error;
    try {
        if (!pagora::pdfengine::StoredImageData(engine.ctx, PdfDocumentOf(engine, *record), *row,
                                                data, error)) {
            SetError(error);
            return 0;
        }
    } catch (const std::bad_alloc&) {
        SetError("not enough memory for the image's data");
        return 0;
    }
    if (data.size() > std::numeric_limits<unsigned long>::max()) {
        SetError("the image's data is too large");
        return 0;
    }
    if (buffer && size >= data.size())
        std::memcpy(buffer, data.data(), data.size());
    return static_cast<unsigned long>(data.size());
}

FPDF_BOOL FPDFPage_GetStoredImagePixels(FPDF_PAGE page, int index, FPDF_IMAGEPIXELS* pixels) {
    Engine& engine = TheEngine();
    engine.last_error.clear();
    engine.decoded = pagora::pdfengine::DecodedImage{};
    engine.decoded_page = 0;
    PageRecord* record = nullptr;
    const pagora::pdfengine::StoredImageRow* row = StoredRow(engine, page, index, &record);
    if (!row || !pixels) {
        SetError("no such image");
        return false;
    }
    std::string error;
    try {
        if (!pagora::pdfengine::DecodeStoredImage(engine.ctx, PdfDocumentOf(engine, *record), *row,
                                                  engine.decoded, error)) {
            engine.decoded = pagora::pdfengine::DecodedImage{};
            SetError(error);
            return false;
        }
    } catch (const std::bad_alloc&) {
        engine.decoded = pagora::pdfengine::DecodedImage{};
        SetError("not enough memory to decode the image");
        return false;
    }
    engine.decoded_page = page;
    *pixels = engine.decoded.pixels;
    return true;
}

// ---------------------------------------------------------------------------
// Renderers

struct FPDF_RENDERER_RECORD {
    fz_context* ctx = nullptr;
    std::string path;
    std::string password;
    // The copy of the document, read on first use.
    bool open_tried = false;
    fz_document* doc = nullptr;
    int page_count = 0;
    // The page loaded last.
    int page_index = -1;
    fz_page* page = nullptr;
    fz_rect bounds{};
    std::string last_error;
    std::string mupdf_message;
};

namespace {

void OnRendererError(void* user, const char* message) {
    auto* renderer = static_cast<FPDF_RENDERER_RECORD*>(user);
    try {
        renderer->mupdf_message = message ? message : "";
    } catch (...) {
        renderer->mupdf_message.clear();
    }
}

// Loads page `index` into the renderer, reading the document first when it
// has not been read; false with last_error set when that fails.
bool RendererPage(FPDF_RENDERER renderer, int index) {
    if (!renderer->open_tried) {
        renderer->open_tried = true;
        fz_document* doc = nullptr;
        int pages = 0;
        const OpenStatus status = OpenWithMupdf(renderer->ctx, renderer->path.c_str(),
                                                renderer->password.c_str(), &doc, &pages);
        if (status != OpenStatus::Ok) {
            renderer->last_error =
                std::string("the document cannot be read again: ") + OpenStatusText(status);
            return false;
        }
        renderer->doc = doc;
        renderer->page_count = pages;
    }
    if (!renderer->doc) {
        renderer->last_error = "the document cannot be read again";
        return false;
    }
    if (renderer->page && renderer->page_index == index)
        return true;
    fz_drop_page(renderer->ctx, renderer->page);
    renderer->page = nullptr;
    renderer->page_index = -1;
    if (index < 0 || index >= renderer->page_count) {
        renderer->last_error = "no such page";
        return false;
    }
    fz_page* page = nullptr;
    fz_rect bounds{};
    if (!LoadMupdfPage(renderer->ctx, renderer->doc, index, &page, &bounds)) {
        renderer->last_error = "the page cannot be loaded";
        return false;
    }
    const float w = bounds.x1 - bounds.x0;
    const float h = bounds.y1 - bounds.y0;
    if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) {
        fz_drop_page(renderer->ctx, page);
        renderer->last_error = "the page has no area";
        return false;
    }
    renderer->page = page;
    renderer->page_index = index;
    renderer->bounds = bounds;
    return true;
}

void StartRendererCall(FPDF_RENDERER renderer) {
    renderer->last_error.clear();
    renderer->mupdf_message.clear();
}

std::string RendererReason(FPDF_RENDERER renderer, const char* what) {
    return renderer->mupdf_message.empty() ? std::string(what)
                                           : std::string(what) + ": " + renderer->mupdf_message;
}

} // namespace

FPDF_RENDERER FPDF_OpenRenderer(FPDF_DOCUMENT document) {
    Engine& engine = TheEngine();
    engine.last_error.clear();
    const DocumentRecord* doc = engine.documents.Find(document);
    if (!doc) {
        SetError("no such document");
        return nullptr;
    }
    FPDF_RENDERER renderer = nullptr;
    try {
        renderer = new FPDF_RENDERER_RECORD;
        renderer->path = doc->path;
        renderer->password = doc->password;
    } catch (const std::bad_alloc&) {
        delete renderer;
        SetError("not enough memory");
        return nullptr;
    }
    renderer->ctx = fz_clone_context(engine.ctx);
    if (!renderer->ctx) {
        delete renderer;
        SetError("no engine context for another thread");
        return nullptr;
    }
    fz_set_error_callback(renderer->ctx, OnRendererError, renderer);
    fz_set_warning_callback(renderer->ctx, OnMupdfWarning, renderer);
    return renderer;
}

void FPDF_CloseRenderer(FPDF_RENDERER renderer) {
    if (!renderer)
        return;
    fz_drop_page(renderer->ctx, renderer->page);
    fz_drop_document(renderer->ctx, renderer->doc);
    fz_drop_context(renderer->ctx);
    delete renderer;
}

FPDF_BOOL FPDFRenderer_GetPageSize(FPDF_RENDERER renderer, int index, double* width,
                                   double* height) {
    if (width)
        *width = 0;
    if (height)
        *height = 0;
    if (!renderer)
        return false;
    StartRendererCall(renderer);
    if (!RendererPage(renderer, index))
        return false;
    if (width)
        *width = static_cast<double>(renderer->bounds.x1) - renderer->bounds.x0;
    if (height)
        *height = static_cast<double>(renderer->bounds.y1) - renderer->bounds.y0;
    return true;
}

FPDF_BOOL FPDFRenderer_RenderPage(FPDF_RENDERER renderer, const FPDF_DC& dc, int index, int start_x,
                                  int start_y, int size_x, int size_y, int rotate, int flags) {
    if (!renderer)
        return false;
    StartRendererCall(renderer);
    if (!RendererPage(renderer, index))
        return false;
    if (std::string problem = RenderAreaProblem(dc, start_x, start_y, size_x, size_y, rotate);
        !problem.empty()) {
        renderer->last_error = std::move(problem);
        return false;
    }
    std::uint8_t* origin = dc.scan0 +
                           static_cast<std::size_t>(start_y) * static_cast<std::size_t>(dc.stride) +
                           static_cast<std::size_t>(start_x) * 3;
    const fz_matrix ctm = PageToBox(renderer->bounds, rotate, size_x, size_y);
    if (!DrawPage(renderer->ctx, renderer->page, origin, dc.stride, size_x, size_y, ctm,
                  (flags & FPDF_ANNOT) != 0)) {
        renderer->last_error = RendererReason(renderer, "cannot render the page");
        return false;
    }
    return true;
}

const char* FPDFRenderer_GetLastErrorText(FPDF_RENDERER renderer) {
    return renderer ? renderer->last_error.c_str() : "";
}
