// The versions of the coding libraries the image writers run on, as the
// libraries themselves report them at run time (the JPEG library's as built
// against), for --version and the about box.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pagora {

// ("libjpeg-turbo", "2.1.5"), ("libpng", ...), ("zlib", ...), ("OpenJPEG", ...).
std::vector<std::pair<std::string, std::string>> ImageLibraryVersions();

} // namespace pagora
