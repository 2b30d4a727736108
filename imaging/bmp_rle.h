// Run-length coding of bitmap rows (BI_RLE8 and BI_RLE4 of the Windows
// bitmap format): runs of equal indexes as (count, index) pairs, other
// stretches as absolute-mode literals, each row closed by the end-of-line
// escape 00 00. The end-of-bitmap escape 00 01 is the writer's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pagora {

// Appends the coded form of one row of `count` indexes (one index per byte;
// below 16 for 4 bits) to `out`, ending with 00 00. `bits` is 8 or 4.
// A run covers at most 255 indexes; a stretch of unequal indexes is sent in
// absolute pieces of at most 255, and stretches of one or two indexes as
// (count, index) pairs. Pad bytes are 0.
void EncodeBmpRleRow(const std::uint8_t* indexes, std::size_t count, int bits,
                     std::vector<std::uint8_t>& out);

} // namespace pagora
