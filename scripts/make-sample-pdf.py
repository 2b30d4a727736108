#!/usr/bin/env python3
"""Writes samples/sample.pdf, the small PDF the engine tests are built on.

Standard library only; the PDF objects are written by hand and the output is
the same byte for byte on every run, so the file is kept in the repository.

    python3 scripts/make-sample-pdf.py [output]   (default: samples/sample.pdf)

What the file holds (boxes as [left bottom right top] in points, y upward):

Page 1: US Letter, 612 x 792, no rotation.
  - "Pagora sample page 1" in Helvetica at (72, 720).
  - "中文示例第一页" in STSong-Light, NOT embedded, encoding UniGB-UCS2-H, at (72, 680).
  - Image XObject /Im1, 4 x 2 RGB, uncompressed, placed by
    "144 0 0 72 100 500 cm": box [100 500 244 572].
    Top row left to right: red, green, blue, black;
    bottom row: yellow, cyan, magenta, grey (128).
Page 2: A4, 595.276 x 841.89, no rotation.
  - "Pagora sample page 2" in Helvetica at (72, 760).
  - An inline image (BI ... EI), 2 x 2 RGB, ASCIIHex, placed by
    "120 0 0 60 200 600 cm": box [200 600 320 660].
    Top row: red, green; bottom row: blue, yellow.
Page 3: MediaBox [0 0 300 500] with /Rotate 90, so it displays as 500 x 300.
  - "Pagora sample page 3" in Helvetica at (20, 460) (unrotated space).
  - Form XObject /Fm1 (Matrix identity), drawn after "1 0 0 1 50 100 cm";
    inside it image /Im2 (2 x 1 RGB: blue, red) is placed by
    "80 0 0 40 10 20 cm". Box in unrotated page space: [60 120 140 160].
    Displayed (turned a quarter clockwise, x' = y, y' = 300 - x):
    box [120 160 160 240] on the 500 x 300 page.
"""

import sys
from pathlib import Path


def pdf_string(text: str) -> bytes:
    """A literal string for Latin-1 text."""
    escaped = text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
    return b"(" + escaped.encode("latin-1") + b")"


def ucs2_hex(text: str) -> bytes:
    """A hex string of UCS-2 big-endian codes, as UniGB-UCS2-H reads them."""
    return b"<" + text.encode("utf-16-be").hex().upper().encode("ascii") + b">"


def stream(dictionary: bytes, data: bytes) -> bytes:
    return (b"<< " + dictionary + b" /Length " + str(len(data)).encode() + b" >>\nstream\n"
            + data + b"\nendstream")


def rgb(*pixels) -> bytes:
    return bytes(channel for pixel in pixels for channel in pixel)


RED, GREEN, BLUE, BLACK = (255, 0, 0), (0, 255, 0), (0, 0, 255), (0, 0, 0)
YELLOW, CYAN, MAGENTA, GREY = (255, 255, 0), (0, 255, 255), (255, 0, 255), (128, 128, 128)


def build() -> bytes:
    objects = {}

    objects[1] = b"<< /Type /Catalog /Pages 2 0 R >>"
    objects[2] = b"<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>"

    fonts = b"/Font << /F1 6 0 R /F2 7 0 R >>"
    objects[3] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]"
                  b" /Resources << " + fonts + b" /XObject << /Im1 10 0 R >> >>"
                  b" /Contents 11 0 R >>")
    objects[4] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.276 841.89]"
                  b" /Resources << /Font << /F1 6 0 R >> >> /Contents 12 0 R >>")
    objects[5] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 500] /Rotate 90"
                  b" /Resources << /Font << /F1 6 0 R >> /XObject << /Fm1 13 0 R >> >>"
                  b" /Contents 14 0 R >>")

    objects[6] = (b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica"
                  b" /Encoding /WinAnsiEncoding >>")
    objects[7] = (b"<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light"
                  b" /Encoding /UniGB-UCS2-H /DescendantFonts [8 0 R] >>")
    objects[8] = (b"<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light"
                  b" /CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 2 >>"
                  b" /FontDescriptor 9 0 R /DW 1000 >>")
    objects[9] = (b"<< /Type /FontDescriptor /FontName /STSong-Light /Flags 6"
                  b" /FontBBox [-25 -254 1000 880] /ItalicAngle 0 /Ascent 880"
                  b" /Descent -120 /CapHeight 880 /StemV 93 >>")

    image_dict = b"/Type /XObject /Subtype /Image /ColorSpace /DeviceRGB /BitsPerComponent 8"
    objects[10] = stream(image_dict + b" /Width 4 /Height 2",
                         rgb(RED, GREEN, BLUE, BLACK, YELLOW, CYAN, MAGENTA, GREY))

    page1 = (b"BT /F1 24 Tf 72 720 Td " + pdf_string("Pagora sample page 1") + b" Tj ET\n"
             b"BT /F2 24 Tf 72 680 Td " + ucs2_hex("中文示例第一页") + b" Tj ET\n"
             b"q 144 0 0 72 100 500 cm /Im1 Do Q")
    objects[11] = stream(b"", page1)

    inline_pixels = rgb(RED, GREEN, BLUE, YELLOW).hex().upper().encode("ascii")
    page2 = (b"BT /F1 24 Tf 72 760 Td " + pdf_string("Pagora sample page 2") + b" Tj ET\n"
             b"q 120 0 0 60 200 600 cm\n"
             b"BI /W 2 /H 2 /CS /RGB /BPC 8 /F /AHx ID\n" + inline_pixels + b">\nEI\nQ")
    objects[12] = stream(b"", page2)

    form = b"q 80 0 0 40 10 20 cm /Im2 Do Q"
    objects[13] = stream(b"/Type /XObject /Subtype /Form /BBox [0 0 200 200]"
                         b" /Resources << /XObject << /Im2 15 0 R >> >>", form)
    page3 = (b"BT /F1 18 Tf 20 460 Td " + pdf_string("Pagora sample page 3") + b" Tj ET\n"
             b"q 1 0 0 1 50 100 cm /Fm1 Do Q")
    objects[14] = stream(b"", page3)
    objects[15] = stream(image_dict + b" /Width 2 /Height 1", rgb(BLUE, RED))

    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for number in sorted(objects):
        offsets[number] = len(out)
        out += str(number).encode() + b" 0 obj\n" + objects[number] + b"\nendobj\n"
    xref_at = len(out)
    count = max(objects) + 1
    out += b"xref\n0 " + str(count).encode() + b"\n0000000000 65535 f \n"
    for number in range(1, count):
        out += b"%010d 00000 n \n" % offsets[number]
    out += (b"trailer\n<< /Size " + str(count).encode() + b" /Root 1 0 R >>\nstartxref\n"
            + str(xref_at).encode() + b"\n%%EOF\n")
    return bytes(out)


def main() -> int:
    default = Path(__file__).resolve().parent.parent / "samples" / "sample.pdf"
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else default
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(build())
    return 0


if __name__ == "__main__":
    sys.exit(main())
