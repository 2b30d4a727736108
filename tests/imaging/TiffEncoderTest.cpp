// The TIFF strip encoders: LZW, PackBits and the CCITT codings. Fixed bytes
// where the coding is fixed by TIFF 6.0 / T.4, and round trips through
// libtiff's decoders everywhere else.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "imaging/LibTiffSupport.h"
#include "imaging/Stream.h"
#include "imaging/StripEncoder.h"
#include "imaging/WriterOutput.h"
#include "imaging/tiff_ccitt.h"
#include "imaging/tiff_ccitt_tables.h"
#include "imaging/tiff_lzw.h"
#include "imaging/tiff_packbits.h"

namespace pagora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Formats bytes as two upper-case hex digits separated by spaces, with the last space removed:
// {0x80, 0x0A} gives "80 0A", and an empty vector gives "". The 4-byte buffer holds two digits,
// the space and the terminating zero.
std::string Hex(const Bytes& bytes) {
    std::string s;
    char buf[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", b);
        s += buf;
    }
    if (!s.empty())
        s.pop_back();
    return s;
}

// A memory stream that remembers the size of every write.
class TRecordingStream final : public TStream {
public:
    // Records the size asked for in each write, not the count the stream accepted.
    std::size_t Write(const void* data, std::size_t count) override {
        Writes.push_back(count);
        return inner.Write(data, count);
    }
    std::size_t Read(void* data, std::size_t count) override { return inner.Read(data, count); }
    std::int64_t Position() const override { return inner.Position(); }
    bool Seek(std::int64_t pos) override { return inner.Seek(pos); }
    std::int64_t Size() const override { return inner.Size(); }

    TMemoryStream inner;
    std::vector<std::size_t> Writes;
};

// ------------------------------------------------------------------- LZW

Bytes LzwStrip(const std::vector<Bytes>& rows) {
    // Feeds each row as its own call on one shared state, then makes the finishing call with a
    // null pointer and count 0. The state must be null again after the finishing call.
    TMemoryStream out;
    std::unique_ptr<TTiffLzwState> state;
    for (const Bytes& row : rows)
        EncodeTiffLzw(row.data(), row.size(), out, state);
    EncodeTiffLzw(nullptr, 0, out, state);
    EXPECT_EQ(state, nullptr);
    return out.Data();
}

// Reads codes of given widths from an MSB-first bit stream.
class TCodeReader {
public:
    // Keeps a reference to the bytes, so the vector must outlive the reader. Bits past the end
    // read as zero.
    explicit TCodeReader(const Bytes& bytes) : bytes_(bytes) {}
    // Builds the value most significant bit first. From "80 00", a 9-bit read gives 1 followed by
    // eight zeros, which is 256.
    std::uint32_t Read(int bits) {
        std::uint32_t v = 0;
        for (int i = 0; i < bits; ++i, ++pos_) {
            const std::size_t byte = pos_ / 8;
            const int bit = byte < bytes_.size() ? (bytes_[byte] >> (7 - pos_ % 8)) & 1 : 0;
            v = v << 1 | static_cast<std::uint32_t>(bit);
        }
        return v;
    }
    std::size_t BitPosition() const { return pos_; }

private:
    const Bytes& bytes_;
    std::size_t pos_ = 0;
};

// Bytes whose consecutive pairs are all different (the start of a de Bruijn
// sequence of order 2 over 256 symbols), so that every byte after the first
// misses the string table and emits one literal code.
Bytes DistinctPairs(std::size_t length) {
    // Over 256 symbols with pairs (order 2), the recursion produces each of the 65536 byte pairs
    // once before the sequence is cut to the length asked for.
    constexpr int k = 256;
    constexpr int n = 2;
    Bytes sequence;
    int a[n + 1] = {};
    // The Lyndon-word construction of de Bruijn sequences.
    std::function<void(int, int)> db = [&](int t, int p) {
        if (t > n) {
            if (n % p == 0)
                for (int i = 1; i <= p; ++i)
                    sequence.push_back(static_cast<std::uint8_t>(a[i]));
            return;
        }
        // Fills the word one position at a time. When it is complete, the recursion appends its
        // first p symbols only if p divides n, which is the Lyndon-word condition.
        a[t] = a[t - p];
        db(t + 1, p);
        for (int j = a[t - p] + 1; j < k; ++j) {
            a[t] = j;
            db(t + 1, t);
        }
    };
    db(1, 1);
    sequence.resize(length);
    return sequence;
}

// Code width of TIFF LZW when a code is emitted with `next` the next free
// code: the width grows one code early (TIFF 6.0, section 13).
int WidthFor(int next) {
    // The width is 9 up to next free code 511, and 10 from 512. For example, WidthFor(511) is 9
    // and WidthFor(512) is 10.
    return next <= 511 ? 9 : next <= 1023 ? 10 : next <= 2047 ? 11 : 12;
}

TEST(TiffLzwTest, TwoZeroBytesGiveTheFixedStrip) {
    // Clear (256), literal 0, literal 0 and end of information (257), each 9 bits wide: 100000000
    // 000000000 000000000 100000001. These 36 bits, padded with zeros, make the five bytes.
    EXPECT_EQ(Hex(LzwStrip({{0, 0}})), "80 00 00 10 10");
}

TEST(TiffLzwTest, CodeWidthsGrowOneCodeEarlyAndTheTableClearsAt4094) {
    // 4200 literals: the widths run 9..12, the table is cleared after the
    // literal emitted with next free code 4094, and coding restarts at 9 bits.
    const Bytes input = DistinctPairs(4200);
    const Bytes strip = LzwStrip({input});
    TCodeReader reader(strip);
    ASSERT_EQ(reader.Read(9), 256u) << "Clear first";
    // Codes 256 (Clear) and 257 (end of information) are reserved, so the first new table entry is
    // 258.
    int next = 258;
    // Each byte except the last is emitted as a literal when the byte after it misses the table.
    // Each emission adds one entry, so next rises by one per literal.
    for (std::size_t k = 0; k + 1 < input.size(); ++k) {
        const int width = WidthFor(next);
        ASSERT_EQ(reader.Read(width), input[k]) << "literal " << k << " at next code " << next;
        // The Clear is written at the same width as the literal before it (12 bits at that point),
        // and numbering starts again at 258 with 9-bit codes.
        if (next >= 4094) {
            ASSERT_EQ(reader.Read(width), 256u) << "Clear after next code 4094";
            next = 258;
        } else {
            ++next;
        }
    }
    // The last byte is only written by the finishing call. The end code's width is checked one
    // entry later, because writing the pending prefix counts as adding an entry.
    EXPECT_EQ(reader.Read(WidthFor(next)), input.back()) << "the pending prefix";
    EXPECT_EQ(reader.Read(WidthFor(next + 1)), 257u) << "end of information";
    // Rounding the bit position up to whole bytes must give exactly the strip's length, so no
    // bytes follow the end code and its padding.
    EXPECT_EQ((reader.BitPosition() + 7) / 8, strip.size()) << "nothing after the last code";
}

// Values 0 to 5 make long repeated strings, and the data is split into rows of 1 to 700 bytes. The
// output must match the single-call encoding byte for byte, which shows the string table and
// pending prefix carry over between rows.
TEST(TiffLzwTest, RowsOfAStripAreOneInputAndOutputGoesIn254ByteBlocks) {
    std::mt19937 rng(7);
    Bytes all(20000);
    for (auto& b : all)
        b = static_cast<std::uint8_t>(rng() % 6); // few symbols: long strings cross rows
    const Bytes whole = LzwStrip({all});

    std::vector<Bytes> rows;
    for (std::size_t pos = 0; pos < all.size();) {
        const std::size_t n = std::min<std::size_t>(1 + rng() % 700, all.size() - pos);
        rows.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(pos),
                          all.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
    }
    EXPECT_EQ(LzwStrip(rows), whole);

    // Encodes the same rows again into a stream that records the size of each write.
    TRecordingStream out;
    std::unique_ptr<TTiffLzwState> state;
    for (const Bytes& row : rows)
        EncodeTiffLzw(row.data(), row.size(), out, state);
    EncodeTiffLzw(nullptr, 0, out, state);
    ASSERT_GE(out.Writes.size(), 2u);
    // Every write except the last is exactly 254 bytes, and the last is at most 254.
    for (std::size_t i = 0; i + 1 < out.Writes.size(); ++i)
        EXPECT_EQ(out.Writes[i], 254u) << "write " << i;
    EXPECT_LE(out.Writes.back(), 254u);
}

// The default is a std::function that holds a plain function pointer of exactly this signature;
// target() returns null for any other callable type.
TEST(TiffLzwTest, IsTheDefaultEncoderOfNewParameterRecords) {
    TImageParams params;
    ASSERT_TRUE(params.TiffLzwEncoder);
    EXPECT_NE(params.TiffLzwEncoder.target<void (*)(const std::uint8_t*, std::size_t, TStream&,
                                                    std::unique_ptr<TTiffLzwState>&)>(),
              nullptr);
}

// Image rows through our encoder, then libtiff's LZW decoder (with the
// horizontal predictor where asked).
struct TLzwCase {
    const char* Name;
    std::uint32_t Width;
    std::uint32_t Height;
    // Kind chooses the pixel rule used to fill the rows below.
    int Kind; // 0 noise, 1 few levels, 2 gradient, 3 constant
};

std::string LzwCaseName(const ::testing::TestParamInfo<TLzwCase>& param) {
    return param.param.Name;
}

class TiffLzwRoundTrip : public ::testing::TestWithParam<TLzwCase> {};

// Builds rows by Kind, encodes them as one LZW strip, wraps it in a minimal TIFF and checks that
// libtiff decodes every row unchanged.
TEST_P(TiffLzwRoundTrip, LibTiffDecodesTheStrip) {
    const TLzwCase& c = GetParam();
    // The seed depends only on the size, so each case is repeatable: "noise" at 509×40 uses 509·31
    // + 40 = 15819.
    std::mt19937 rng(c.Width * 31 + c.Height);
    std::vector<Bytes> rows(c.Height, Bytes(c.Width));
    for (std::uint32_t y = 0; y < c.Height; ++y)
        for (std::uint32_t x = 0; x < c.Width; ++x)
            rows[y][x] = static_cast<std::uint8_t>(c.Kind == 0   ? rng()
                                                   : c.Kind == 1 ? rng() % 3 * 100
                                                   : c.Kind == 2 ? (x + y) & 0xFF
                                                                 : 0x5A);
    test::TRawTiffLayout layout;
    layout.Width = c.Width;
    layout.Height = c.Height;
    // The whole image is a single strip.
    layout.RowsPerStrip = c.Height;
    layout.Compression = COMPRESSION_LZW;
    const Bytes tiff = test::WrapRawStrips(layout, {LzwStrip(rows)});
    const test::TDecodedTiff decoded = test::DecodeTiff(tiff);
    ASSERT_TRUE(decoded.Decoded) << (decoded.Errors.empty() ? "" : decoded.Errors[0]);
    EXPECT_TRUE(decoded.Errors.empty());
    for (std::uint32_t y = 0; y < c.Height; ++y)
        ASSERT_EQ(Bytes(decoded.Row(y), decoded.Row(y) + c.Width), rows[y]) << "row " << y;
}

// The "onePixel" case gives the encoder a single one-byte row.
INSTANTIATE_TEST_SUITE_P(Images, TiffLzwRoundTrip,
                         ::testing::Values(TLzwCase{"noise", 509, 40, 0},
                                           TLzwCase{"fewLevels", 1000, 300, 1},
                                           TLzwCase{"gradient", 777, 200, 2},
                                           TLzwCase{"constant", 4000, 100, 3},
                                           TLzwCase{"onePixel", 1, 1, 0}),
                         LzwCaseName);

// Even with no input at all, the finishing call writes the Clear and end codes.
TEST(TiffLzwTest, EmptyStripStillDecodes) {
    // A finishing call right after a start with no bytes: Clear and EOI only.
    TMemoryStream out;
    std::unique_ptr<TTiffLzwState> state;
    const std::uint8_t none = 0;
    EncodeTiffLzw(&none, 0, out, state);
    EncodeTiffLzw(nullptr, 0, out, state);
    TCodeReader reader(out.Data());
    EXPECT_EQ(reader.Read(9), 256u);
    EXPECT_EQ(reader.Read(9), 257u);
    // Two 9-bit codes are 18 bits, which round up to 3 bytes.
    EXPECT_EQ(out.Data().size(), 3u);
}

// -------------------------------------------------------------- PackBits

Bytes PackBits(const Bytes& row) {
    // Allocates the encoder's worst-case size, then shrinks the vector to the length
    // PackBitsEncode returns.
    Bytes out(PackBitsWorstCase(row.size()));
    out.resize(PackBitsEncode(row.data(), row.size(), out.data()));
    return out;
}

// A header byte n from 0 to 127 means n + 1 literal bytes follow; 0x81 to 0xFF mean the next byte
// repeats 257 − n times. So "FC 07" is five 7s, and "81 00 B9 00" is 128 zeros followed by 72
// zeros, 200 in all.
TEST(TiffPackBitsTest, FixedCodings) {
    struct TCase {
        const char* Name;
        Bytes Row;
        const char* Expected;
    };
    Bytes distinct130(130);
    for (std::size_t i = 0; i < distinct130.size(); ++i)
        distinct130[i] = static_cast<std::uint8_t>(i);
    // One literal packet holds at most 128 bytes, so 130 distinct bytes need "7F" with values 0 to
    // 127, then "01 80 81" for the last two.
    std::string literal128 = "7F";
    for (int i = 0; i < 128; ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, " %02X", i);
        literal128 += buf;
    }
    const std::string expected130 = literal128 + " 01 80 81";
    const TCase cases[] = {
        {"run of five", Bytes(5, 7), "FC 07"},
        {"three literals", {1, 2, 3}, "02 01 02 03"},
        {"pair stays literal", {1, 1, 2}, "02 01 01 02"},
        {"run of three stays literal", {9, 9, 9}, "02 09 09 09"},
        {"run of four", {9, 9, 9, 9}, "FD 09"},
        {"literal then run", {1, 2, 5, 5, 5, 5, 5, 5}, "01 01 02 FB 05"},
        {"run of 200 splits at 128", Bytes(200, 0), "81 00 B9 00"},
        {"130 distinct bytes", distinct130, expected130.c_str()},
        {"one byte", {0xAB}, "00 AB"},
        {"empty", {}, ""},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(Hex(PackBits(c.Row)), c.Expected) << c.Name;
}

// Rows are coded one at a time and joined into one strip for libtiff. Each coded row must also
// stay within PackBitsWorstCase.
TEST(TiffPackBitsTest, WorstCaseBoundHoldsAndLibTiffDecodesRandomRows) {
    std::mt19937 rng(3);
    test::TRawTiffLayout layout;
    layout.Width = 1003;
    layout.Height = 64;
    layout.RowsPerStrip = 64;
    layout.Compression = COMPRESSION_PACKBITS;
    std::vector<Bytes> rows(layout.Height, Bytes(layout.Width));
    Bytes strip;
    for (std::uint32_t y = 0; y < layout.Height; ++y) {
        // Mixtures of runs of every length and literals.
        std::size_t x = 0;
        while (x < layout.Width) {
            // Rows where y % 4 == 0 get segments of 1 or 2 bytes, and the other rows segments of
            // up to 300 bytes.
            const std::size_t n =
                std::min<std::size_t>(1 + rng() % (y % 4 == 0 ? 2 : 300), layout.Width - x);
            const auto v = static_cast<std::uint8_t>(rng());
            for (std::size_t i = 0; i < n; ++i)
                rows[y][x + i] = (y % 3 == 0) ? static_cast<std::uint8_t>(rng()) : v;
            x += n;
        }
        const Bytes coded = PackBits(rows[y]);
        EXPECT_LE(coded.size(), PackBitsWorstCase(rows[y].size()));
        strip.insert(strip.end(), coded.begin(), coded.end());
    }
    const test::TDecodedTiff decoded = test::DecodeTiff(test::WrapRawStrips(layout, {strip}));
    ASSERT_TRUE(decoded.Decoded);
    for (std::uint32_t y = 0; y < layout.Height; ++y)
        ASSERT_EQ(Bytes(decoded.Row(y), decoded.Row(y) + layout.Width), rows[y]) << "row " << y;
}

// ------------------------------------------------------------------ CCITT

// Code tables: within one colour (and the extended make-up codes and EOL it
// shares) no code may be a prefix of another, nor among the mode codes.
bool PrefixFree(const std::vector<ccitt::TCode>& codes) {
    // Tests whether a's bits equal the top a.Length bits of b; two identical codes also fail. For
    // example, code 10 (length 2) is a prefix of 101 (length 3), because 101 shifted right by one
    // is 10.
    for (std::size_t i = 0; i < codes.size(); ++i)
        for (std::size_t j = 0; j < codes.size(); ++j) {
            if (i == j)
                continue;
            const auto& a = codes[i];
            const auto& b = codes[j];
            if (a.Length <= b.Length && (b.Bits >> (b.Length - a.Length)) == a.Bits)
                return false;
        }
    return true;
}

// Each colour's set holds its terminating codes, its make-up codes, the shared extended make-up
// codes and EOL. The mode codes (vertical, pass, horizontal and EOL) form a separate set.
TEST(TiffCcittTablesTest, CodeSetsArePrefixFree) {
    for (int colour = 0; colour < 2; ++colour) {
        std::vector<ccitt::TCode> set;
        const auto& term = colour ? ccitt::BlackTerminating : ccitt::WhiteTerminating;
        const auto& makeUp = colour ? ccitt::BlackMakeUp : ccitt::WhiteMakeUp;
        set.insert(set.end(), term.begin(), term.end());
        set.insert(set.end(), makeUp.begin(), makeUp.end());
        set.insert(set.end(), ccitt::ExtendedMakeUp.begin(), ccitt::ExtendedMakeUp.end());
        set.push_back(ccitt::EndOfLine);
        EXPECT_TRUE(PrefixFree(set)) << (colour ? "black" : "white");
    }
    std::vector<ccitt::TCode> modes(ccitt::Vertical.begin(), ccitt::Vertical.end());
    modes.push_back(ccitt::Pass);
    modes.push_back(ccitt::Horizontal);
    modes.push_back(ccitt::EndOfLine);
    EXPECT_TRUE(PrefixFree(modes));
}

// Rows of `width` pixels from a predicate; 1 = black, padded to 32 bits.
Bytes PackRow(int width, const std::function<bool(int)>& black) {
    // Each row is padded to a multiple of 32 bits: width 10 needs 4 bytes and width 33 needs 8.
    // Pixel 0 is the top bit of byte 0.
    Bytes row(static_cast<std::size_t>((width + 31) / 32 * 4), 0);
    for (int x = 0; x < width; ++x)
        if (black(x))
            row[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    return row;
}

// Encodes a single row with Modified Huffman and returns the bytes. The output must not have
// recorded a short write.
Bytes MhRow(const Bytes& row, int width, int fillOrder) {
    TMemoryStream out;
    TWriterOutput output(out);
    TCcittEncoder encoder(TStripCompression::CcittRle, width, fillOrder, output);
    encoder.Row(row.data(), row.size());
    EXPECT_FALSE(output.Aborting());
    return out.Data();
}

// Fill order 2 reverses the bits of each output byte: 0x38 (00111000) becomes 0x1C (00011100).
TEST(TiffCcittTest, ModifiedHuffmanFixedRows) {
    struct TCase {
        const char* Name;
        int Width;
        std::function<bool(int)> Black;
        int FillOrder;
        const char* Expected;
    };
    const TCase cases[] = {
        // white 10 = 00111, three zero bits of padding
        {"white row of 10", 10, [](int) { return false; }, 1, "38"},
        {"white row of 10, fill order 2", 10, [](int) { return false; }, 2, "1C"},
        // white 0 = 00110101, black 8 = 000101, padding
        {"row that starts black", 8, [](int) { return true; }, 1, "35 14"},
        // 2560 extended make-up 000000011111, white make-up 384 00110111,
        // white 56 01011001, padding
        {"3000 white pixels", 3000, [](int) { return false; }, 1, "01 F3 75 90"},
        // white 2 = 0111, black 3 = 10, white 3 = 1000: 0111 10 1000 + padding
        {"white 2 black 3 white 3", 8, [](int x) { return x >= 2 && x < 5; }, 1, "7A 00"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(Hex(MhRow(PackRow(c.Width, c.Black), c.Width, c.FillOrder)), c.Expected)
            << c.Name;
}

// Width does not matter: an all-white row under an all-white reference is a single V0 code (one
// bit). The end-of-facsimile block is two EOLs, 25 bits in all, padded to 4 bytes.
TEST(TiffCcittTest, GroupFourAllWhiteRowIsV0ThenEndOfFacsimileBlock) {
    for (int width : {1, 8, 1728}) {
        const Bytes row = PackRow(width, [](int) { return false; });
        TMemoryStream out;
        TWriterOutput output(out);
        TCcittEncoder encoder(TStripCompression::CcittGroup4, width, 1, output);
        encoder.Row(row.data(), row.size());
        encoder.Finish();
        // 1, 000000000001, 000000000001, 7 zero bits
        EXPECT_EQ(Hex(out.Data()), "80 08 00 80") << "width " << width;
        // Finish leaves the encoder with no reference row.
        EXPECT_FALSE(encoder.HasReferenceRow());
    }
}

TEST(TiffCcittTest, GroupThreeRowsAreNotByteAligned) {
    // Two white rows of 10: EOL 000000000001, white 10 00111, twice, then zero
    // padding at the finishing call only.
    const Bytes row = PackRow(10, [](int) { return false; });
    TMemoryStream out;
    TWriterOutput output(out);
    TCcittEncoder encoder(TStripCompression::CcittGroup3, 10, 1, output);
    encoder.Row(row.data(), row.size());
    encoder.Row(row.data(), row.size());
    encoder.Finish();
    // 000000000001 00111 000000000001 00111 + 2 zero bits = 36 bits -> 5 bytes
    EXPECT_EQ(Hex(out.Data()), "00 13 80 09 C0");
}

// Round trips of the four codings through libtiff's fax decoders.
using TCoding = TStripCompression;
namespace coding {
// Short names for the four codings, used by the cases and test names below.
constexpr TCoding Mh = TStripCompression::CcittRle;
constexpr TCoding G3 = TStripCompression::CcittGroup3;
constexpr TCoding G3TwoD = TStripCompression::CcittGroup3TwoD;
constexpr TCoding G4 = TStripCompression::CcittGroup4;
} // namespace coding

struct TFaxImage {
    int Width = 0;
    int Height = 0;
    std::vector<Bytes> Rows; // 1 = black
};

// The row's shift moves randomly by −3 to +3 per row, which moves the edges slightly so that the
// 2-D codings use vertical modes. The pixel lambda draws from the same generator, so the noise
// patterns depend on both the seed and the order in which pixels are drawn.
TFaxImage MakeFaxImage(int width, int height, int pattern, std::uint32_t seed) {
    std::mt19937 rng(seed);
    TFaxImage image{width, height, {}};
    int shift = 0;
    for (int y = 0; y < height; ++y) {
        shift += static_cast<int>(rng() % 7) - 3; // edges that move a little: vertical modes
        image.Rows.push_back(PackRow(width, [&](int x) {
            switch (pattern) {
            case 0: // noise
                return rng() % 2 == 0;
            case 1: // sparse noise: long white runs, pass modes
                return rng() % 97 == 0;
            case 2: // slanted stripes
                return ((x + shift + 4 * y) / 9) % 3 == 0;
            case 3: // rows that start black and long runs of both colours
                // Rows alternate between black and white on the left, with the boundary at 3000 −
                // 5y. Row 0 of a 5200-pixel image is 3000 black pixels, then 2200 white.
                return (x < 3000 - y * 5) == (y % 2 == 0);
            default: // text-like blocks
                return (x / 5 + y / 7) % 4 == 0 && (x % 13) < 9;
            }
        }));
    }
    return image;
}

// MakeStripEncoder chooses the encoder from the coding. Every row of the range is fed to it before
// Finish. A short write is reported by setting abort to true, never by clearing it, so one flag
// can gather the results of several calls.
void EncodeFaxStrip(const TFaxImage& image, int first, int count, TCoding coding, int fillOrder,
                    bool& abort, TStream& out) {
    TWriterOutput output(out);
    TStripCoding strip;
    strip.Compression = coding;
    strip.Width = image.Width;
    strip.FillOrder = fillOrder;
    const std::unique_ptr<TStripEncoder> encoder = MakeStripEncoder(strip, output);
    for (int y = first; y < first + count; ++y) {
        const Bytes& row = image.Rows[static_cast<std::size_t>(y)];
        encoder->Row(row.data(), row.size());
    }
    encoder->Finish();
    if (output.Aborting())
        abort = true;
}

struct TFaxCase {
    TCoding Coding;
    int FillOrder;
};

std::string FaxCaseName(const ::testing::TestParamInfo<TFaxCase>& param) {
    // The names are indexed by the enum's integer value.
    static const char* const codingNames[] = {"None", "Mh", "G3", "G3TwoD", "G4"};
    return std::string(codingNames[static_cast<int>(param.param.Coding)]) + "_FillOrder" +
           std::to_string(param.param.FillOrder);
}

class TiffCcittRoundTrip : public ::testing::TestWithParam<TFaxCase> {};

TEST_P(TiffCcittRoundTrip, LibTiffDecodesEveryPixel) {
    const TFaxCase& c = GetParam();
    // Modified Huffman is stored as CCITTRLE and Group 4 as FAX4. Both Group 3 codings are stored
    // as FAX3 and are told apart by T4Options.
    const std::uint16_t compression = c.Coding == coding::Mh   ? COMPRESSION_CCITTRLE
                                      : c.Coding == coding::G4 ? COMPRESSION_CCITTFAX4
                                                               : COMPRESSION_CCITTFAX3;
    for (int width : {1, 7, 31, 33, 100, 1728, 2561, 3000, 5200}) {
        for (int pattern = 0; pattern < 5; ++pattern) {
            const int height = 23;
            // Three strips, the last one short. Modified Huffman rows are
            // byte-aligned and independent, and libtiff's decoder misreads
            // the last row of a multi-row strip when the row before it ends
            // within 13 bits of the end (it does so with its own encoder's
            // output too), so those go one row per strip.
            const int rowsPerStrip = c.Coding == coding::Mh ? 1 : 10;
            const TFaxImage image =
                MakeFaxImage(width, height, pattern, static_cast<std::uint32_t>(width + pattern));
            std::vector<Bytes> strips;
            // With height 23 and ten rows per strip, the strips hold 10, 10 and 3 rows.
            for (int first = 0; first < height; first += rowsPerStrip) {
                TMemoryStream out;
                bool abort = false;
                EncodeFaxStrip(image, first, std::min(rowsPerStrip, height - first), c.Coding,
                               c.FillOrder, abort, out);
                ASSERT_FALSE(abort);
                strips.push_back(out.Data());
            }
            test::TRawTiffLayout layout;
            layout.Width = static_cast<std::uint32_t>(width);
            layout.Height = static_cast<std::uint32_t>(height);
            layout.RowsPerStrip = static_cast<std::uint32_t>(rowsPerStrip);
            layout.BitsPerSample = 1;
            // MINISWHITE makes a 1 bit black, as PackRow does.
            layout.Photometric = PHOTOMETRIC_MINISWHITE;
            layout.Compression = compression;
            layout.FillOrder = static_cast<std::uint16_t>(c.FillOrder);
            layout.T4Options = c.Coding == coding::G3TwoD ? GROUP3OPT_2DENCODING : 0;
            const test::TDecodedTiff decoded =
                test::DecodeTiff(test::WrapRawStrips(layout, strips));
            ASSERT_TRUE(decoded.Decoded) << "width " << width << " pattern " << pattern << ": "
                                         << (decoded.Errors.empty() ? "" : decoded.Errors[0]);
            ASSERT_TRUE(decoded.Errors.empty()) << decoded.Errors[0];
            // Decoded rows are (width + 7) / 8 bytes long, not PackRow's 32-bit padding. For width
            // 13, 0xFF00 >> 5 cut to a byte is 0xF8, which keeps the first 5 bits of the last
            // byte.
            const auto bytes = static_cast<std::size_t>((width + 7) / 8);
            for (int y = 0; y < height; ++y) {
                Bytes expected(image.Rows[static_cast<std::size_t>(y)].begin(),
                               image.Rows[static_cast<std::size_t>(y)].begin() +
                                   static_cast<std::ptrdiff_t>(bytes));
                if (width % 8 != 0)
                    expected.back() &= static_cast<std::uint8_t>(0xFF00 >> (width % 8));
                ASSERT_EQ(Bytes(decoded.Row(static_cast<std::uint32_t>(y)),
                                decoded.Row(static_cast<std::uint32_t>(y)) + bytes),
                          expected)
                    << "width " << width << " pattern " << pattern << " row " << y;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codings, TiffCcittRoundTrip,
                         ::testing::Values(TFaxCase{coding::Mh, 1}, TFaxCase{coding::Mh, 2},
                                           TFaxCase{coding::G3, 1}, TFaxCase{coding::G3, 2},
                                           TFaxCase{coding::G3TwoD, 1}, TFaxCase{coding::G3TwoD, 2},
                                           TFaxCase{coding::G4, 1}, TFaxCase{coding::G4, 2}),
                         FaxCaseName);

// Both versions are encoded with each of the four codings and must give identical bytes.
TEST(TiffCcittTest, PaddingBitsPastTheWidthAreNeverCoded) {
    // The same 13 pixels with the padding bits clear and set give the same code.
    const int width = 13;
    Bytes clean = PackRow(width, [](int x) { return x % 3 == 0; });
    Bytes dirty = clean;
    // In byte 1, bits 0x07 are pixels 13 to 15, which lie past the width of 13; bytes 2 and 3 are
    // wholly padding.
    dirty[1] |= 0x07;
    for (std::size_t i = 2; i < dirty.size(); ++i)
        dirty[i] = 0xFF;
    for (TCoding coding : {coding::Mh, coding::G3, coding::G3TwoD, coding::G4}) {
        TFaxImage a{width, 2, {clean, clean}};
        TFaxImage b{width, 2, {dirty, dirty}};
        TMemoryStream outA;
        TMemoryStream outB;
        bool abort = false;
        EncodeFaxStrip(a, 0, 2, coding, 1, abort, outA);
        EncodeFaxStrip(b, 0, 2, coding, 1, abort, outB);
        EXPECT_EQ(outA.Data(), outB.Data()) << static_cast<int>(coding);
    }
}

// ------------------------------------------------------- short writes

TEST(TiffEncoderShortWriteTest, PackBitsAndCcittSetTheAbortFlagAndCarryOn) {
    // Neighbouring bytes differ by 7 modulo 256, so there are no runs. The row codes as literals
    // with headers, more than 500 bytes.
    Bytes row(500);
    for (std::size_t i = 0; i < row.size(); ++i)
        row[i] = static_cast<std::uint8_t>(i * 7); // literals: 500 bytes and more
    const Bytes faxRow = PackRow(500, [](int x) { return x % 2 == 0; });
    // Each limit is far below the coded size. Both encoders must set the abort flag without
    // throwing and finish their calls, and PackBits must keep within the limit.
    for (std::size_t limit : {0u, 1u, 3u, 40u}) {
        {
            TLimitedStream out(limit);
            TWriterOutput output(out);
            TPackBitsEncoder encoder(output);
            encoder.Row(row.data(), row.size());
            encoder.Row(row.data(), row.size());
            EXPECT_TRUE(output.Aborting()) << "PackBits, limit " << limit;
            EXPECT_LE(out.Data().size(), limit);
        }
        for (TCoding coding : {coding::Mh, coding::G3, coding::G3TwoD, coding::G4}) {
            TLimitedStream out(limit);
            bool abort = false;
            // Eight identical rows of alternating pixels give every coding many short runs to
            // write.
            TFaxImage image{500, 8, std::vector<Bytes>(8, faxRow)};
            EncodeFaxStrip(image, 0, 8, coding, 1, abort, out);
            EXPECT_TRUE(abort) << "coding " << static_cast<int>(coding) << ", limit " << limit;
        }
    }
}

// 3000 random bytes code to more than 100 bytes. The stream keeps exactly its first 100, and the
// short count that Checked() sees marks the output as aborting.
TEST(TiffEncoderShortWriteTest, CheckedOutputTellsAShortLzwWrite) {
    // The LZW encoder does not look at write counts; the checked output does.
    Bytes row(3000);
    std::mt19937 rng(1);
    for (auto& b : row)
        b = static_cast<std::uint8_t>(rng());
    TLimitedStream out(100);
    TWriterOutput checked(out);
    std::unique_ptr<TTiffLzwState> state;
    EncodeTiffLzw(row.data(), row.size(), checked.Checked(), state);
    EncodeTiffLzw(nullptr, 0, checked.Checked(), state);
    EXPECT_TRUE(checked.Aborting());
    EXPECT_EQ(out.Data().size(), 100u);
}

} // namespace
} // namespace pagora
