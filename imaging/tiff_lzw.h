// TIFF LZW coding of strips (TIFF 6.0, section 13; Compression = 5): codes of
// 9 to 12 bits packed most significant bit first, with the early code-width
// change of TIFF LZW and a Clear code when the table is full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "imaging/ImageParams.h"
#include "imaging/StripEncoder.h"

namespace pagora {

class TStream;

// The built-in TIFF LZW encoder, the default of every TImageParams's
// TiffLzwEncoder.
//
// - state empty and row given: starts a strip (Clear code first) with this row;
// - state present and row given: continues the strip; the rows of a strip are
//   one continuous input, so a string may run across a row boundary;
// - row == nullptr: finishes the strip (the pending code and the
//   end-of-information code, the last byte filled with zero bits, all bytes
//   written) and releases the state. Finishing without a state writes nothing.
//
// Codes are collected and written in blocks of 254 bytes. The encoder does
// not look at the count a write returns: a caller that must notice a full
// disk passes TWriterOutput::Checked() (imaging/WriterOutput.h).
void EncodeTiffLzw(const std::uint8_t* row, std::size_t length, TStream& stream,
                   std::unique_ptr<TTiffLzwState>& state);

// One LZW strip through a TIFF LZW encoder function: each row is one call,
// Finish the finishing call, all through the output's checked stream.
class TLzwStripEncoder final : public TStripEncoder {
public:
    // `encoder` null means EncodeTiffLzw; otherwise it is not owned and must
    // outlive this object, as must `out`.
    TLzwStripEncoder(const TTiffLzwEncoder* encoder, TWriterOutput& out)
        : encoder_(encoder), out_(out) {}

    void Row(const std::uint8_t* row, std::size_t bytes) override { Call(row, bytes); }
    void Finish() override { Call(nullptr, 0); }

private:
    void Call(const std::uint8_t* row, std::size_t bytes) {
        if (encoder_ != nullptr)
            (*encoder_)(row, bytes, out_.Checked(), state_);
        else
            EncodeTiffLzw(row, bytes, out_.Checked(), state_);
    }

    const TTiffLzwEncoder* encoder_;
    TWriterOutput& out_;
    std::unique_ptr<TTiffLzwState> state_;
};

// Puts EncodeTiffLzw into DefaultTiffLzwEncoder() when that is empty (the
// default starts as EncodeTiffLzw; this restores it after it was cleared).
// Like every change of the default, only before the first save.
void InstallDefaultTiffLzwEncoder();

} // namespace pagora
