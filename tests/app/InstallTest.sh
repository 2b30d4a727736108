#!/usr/bin/env bash
# `cmake --install` into a folder of its own: the two programs, the desktop
# entry (valid by desktop-file-validate, offered for PDF files) and the icon;
# the installed window program answers --version.
#
#   InstallTest.sh BUILD_DIR
#
# Exits 77 (skipped) when desktop-file-validate is missing.
set -euo pipefail

build="$1"
command -v desktop-file-validate >/dev/null ||
    { echo "skipped: desktop-file-validate is missing (package desktop-file-utils)"; exit 77; }
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/pagora bin/pagora-cli share/applications/pagora.desktop \
    share/icons/hicolor/scalable/apps/pagora.svg; do
    [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
[ -x "$prefix/bin/pagora" ] && [ -x "$prefix/bin/pagora-cli" ] || { echo "programs not executable"; exit 1; }
desktop-file-validate "$prefix/share/applications/pagora.desktop"
grep -qx 'MimeType=application/pdf;' "$prefix/share/applications/pagora.desktop" ||
    { echo "the entry is not offered for PDF files"; exit 1; }
grep -qx 'Exec=pagora %f' "$prefix/share/applications/pagora.desktop" ||
    { echo "the entry does not pass the file"; exit 1; }
version="$(QT_QPA_PLATFORM=offscreen "$prefix/bin/pagora" --version)"
[[ "$version" == *"ver:"* ]] || { echo "pagora --version printed '$version'"; exit 1; }
"$prefix/bin/pagora-cli" --help >/dev/null
echo "installed and valid"
