// Codes arbitrary rows run-length and decodes them with a plain reading of
// BI_RLE8 / BI_RLE4: the row must come back, and every escape must be sound.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "imaging/bmp_rle.h"

using namespace pagora;

namespace {

std::vector<std::uint8_t> Decode(const std::vector<std::uint8_t>& code, int bits) {
    std::vector<std::uint8_t> row;
    std::size_t i = 0;
    auto need = [&](std::size_t n) {
        if (i + n > code.size())
            std::abort();
    };
    for (;;) {
        need(2);
        const int count = code[i];
        const int value = code[i + 1];
        i += 2;
        if (count > 0) {
            for (int k = 0; k < count; ++k)
                row.push_back(static_cast<std::uint8_t>(
                    bits == 8 ? value : (k % 2 == 0 ? value >> 4 : value & 0xF)));
            continue;
        }
        if (value == 0)
            break; // end of line
        if (value < 3)
            std::abort(); // no end-of-bitmap or delta inside a row
        const std::size_t bytes =
            bits == 8 ? static_cast<std::size_t>(value) : (static_cast<std::size_t>(value) + 1) / 2;
        need(bytes + bytes % 2);
        for (int k = 0; k < value; ++k)
            row.push_back(bits == 8
                              ? code[i + static_cast<std::size_t>(k)]
                              : static_cast<std::uint8_t>(
                                    k % 2 == 0 ? code[i + static_cast<std::size_t>(k / 2)] >> 4
                                               : code[i + static_cast<std::size_t>(k / 2)] & 0xF));
        i += bytes + bytes % 2;
    }
    if (i != code.size())
        std::abort();
    return row;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const int bits = (data[0] & 1) != 0 ? 4 : 8;
    // Few distinct values make runs; the second byte picks how few.
    const unsigned mask = (data[0] & 2) != 0 ? 3u : (bits == 4 ? 15u : 255u);
    std::vector<std::uint8_t> row;
    for (std::size_t i = 1; i < size; ++i) {
        // A byte above 0xF0 stands for a run of that many more of the last value.
        if (data[i] > 0xF0 && !row.empty()) {
            row.insert(row.end(), static_cast<std::size_t>(data[i] - 0xF0) * 40, row.back());
            continue;
        }
        row.push_back(static_cast<std::uint8_t>(data[i] & mask));
    }
    std::vector<std::uint8_t> code;
    EncodeBmpRleRow(row.data(), row.size(), bits, code);
    if (Decode(code, bits) != row)
        std::abort();
    return 0;
}
