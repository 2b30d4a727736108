// The utility library in one include: path helpers, text files and folders,
// code-page conversion and the page renderer.
#pragma once

#include "util/CodePage.h"
#include "util/PageRender.h"
#include "util/PathUtils.h"
#include "util/TextFiles.h"
#include "util/UtilError.h"
