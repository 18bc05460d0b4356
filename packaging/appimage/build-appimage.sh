#!/usr/bin/env bash
# Writes an AppImage: the runtime, then a SquashFS image of the AppDir laid out
# from BINARY by build-appdir.sh.
#
#   packaging/appimage/build-appimage.sh BINARY RUNTIME OUTPUT
#
# The output appears whole or not at all (written beside it, then renamed).
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 BINARY RUNTIME OUTPUT" >&2
  exit 2
fi
binary=$1
runtime=$2
output=$3
here=$(cd "$(dirname "$0")" && pwd)
mksquashfs=$(command -v mksquashfs || echo /usr/sbin/mksquashfs)
[ -x "$mksquashfs" ] || { echo "$0: mksquashfs (squashfs-tools) is required" >&2; exit 1; }
[ -f "$runtime" ] || { echo "$0: $runtime is missing" >&2; exit 1; }

work=$(mktemp -d "$(dirname "$output")/.appimage-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/../build-appdir.sh" "$binary" "$work/Quillmet.AppDir" >/dev/null
# zstd: the fastest of libsquashfuse's decompressors, and every page the
# program reads at start goes through it.
"$mksquashfs" "$work/Quillmet.AppDir" "$work/image.squashfs" -all-root -noappend -comp zstd \
  -quiet -no-progress >/dev/null
cat "$runtime" "$work/image.squashfs" >"$work/out.AppImage"
chmod 755 "$work/out.AppImage"
mv -f "$work/out.AppImage" "$output"
