/*
 * Makes a uniquely named empty folder under the system temp directory for one test.
 */
#include "FpdfTestSupport.h"

#include <cstdlib>

namespace pagora::test {

std::filesystem::path MakeTempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pagora-pdfengine-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so pattern becomes the new path; on failure an empty
    // path is returned.
    if (!::mkdtemp(pattern.data()))
        return {};
    return pattern;
}

} // namespace pagora::test
