// The utility library in one include: path helpers, text files and folders,
// code-page conversion, the page renderer and the bitmap transforms.
#pragma once

#include "util/BitmapTransforms.h"
#include "util/CodePage.h"
#include "util/ImageCutout.h"
#include "util/PageProcessing.h"
#include "util/PageRender.h"
#include "util/PathUtils.h"
#include "util/TextFiles.h"
#include "util/UtilError.h"
