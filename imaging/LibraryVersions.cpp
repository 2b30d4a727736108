/*
 * Builds the list of name and version pairs for the image libraries: libpng, zlib and OpenJPEG
 * report their versions through calls, and the JPEG library through its header macros.
 */
#include "imaging/LibraryVersions.h"

#include <jpeglib.h>
#include <openjpeg.h>
#include <png.h>
#include <zlib.h>

namespace pagora {

// The text of a macro's value: LIBJPEG_TURBO_VERSION is a bare 2.1.5.
#define PAGORA_TEXT(x) #x
// Two levels make the argument expand before # turns it into text, so the result is the macro's
// value and not its name.
#define PAGORA_EXPANDED_TEXT(x) PAGORA_TEXT(x)

std::vector<std::pair<std::string, std::string>> ImageLibraryVersions() {
    return {
#ifdef LIBJPEG_TURBO_VERSION
        {"libjpeg-turbo", PAGORA_EXPANDED_TEXT(LIBJPEG_TURBO_VERSION)},
#else
        {"libjpeg", PAGORA_EXPANDED_TEXT(JPEG_LIB_VERSION)},
#endif
        {"libpng", png_get_libpng_ver(nullptr)},
        {"zlib", zlibVersion()},
        {"OpenJPEG", opj_version()},
    };
}

} // namespace pagora
