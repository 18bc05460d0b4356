#!/usr/bin/env bash
# Lays out an AppDir for Quillmet from a built binary:
#
#   packaging/build-appdir.sh build/quillmet out/Quillmet.AppDir
#
# The GTK 3 / WebKitGTK 4.1 platform comes from the host: WebKitGTK starts its
# web and network processes from the directory compiled into the library
# (/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1 on Debian), so a bundled copy of
# the library would still run the host's helpers, of another version. What is
# bundled is every library the binary needs beyond the C library and the
# platform's closure: WebKitGTK's libraries and those of the GIO, GTK and
# pixbuf modules the platform loads at run time (TLS comes from a GIO module;
# a bundled copy of its GnuTLS would be bound to the host's module). The rest
# are the ones a desktop with WebKitGTK may lack, with libcurl, which the
# updater loads at its first transfer (so ldd of the binary does not list it).
set -euo pipefail

# Loaded by the program at run time rather than linked (src/update/core/curl_library.cpp;
# the tray menu's exporter, src/shell/services/status_notifier_item.cpp).
runtime_loaded="libcurl.so.4 libdbusmenu-gtk3.so.4"
# Preloaded into WebKit's helper processes, found beside the binary
# (src/startup/web_process/web_process_libraries.h): the build tree's copy, by the binary.
helper_library="lib/quillmet/libquillmet-web-process.so"

if [ $# -ne 2 ]; then
  echo "usage: $0 QUILLMET_BINARY APPDIR" >&2
  exit 2
fi
binary=$1
appdir=$2
here=$(cd "$(dirname "$0")" && pwd)

for tool in objcopy patchelf strip ldd; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is required" >&2; exit 1; }
done
[ -f "$binary" ] && [ -x "$binary" ] || { echo "$0: $binary is not an executable file" >&2; exit 1; }
if [ -e "$appdir" ] && [ -n "$(ls -A "$appdir")" ]; then
  echo "$0: $appdir exists and is not empty" >&2
  exit 1
fi

mkdir -p "$appdir/usr/bin" "$appdir/usr/lib" "$appdir/usr/share/applications"
appdir=$(cd "$appdir" && pwd)
exe="$appdir/usr/bin/quillmet"
cp "$binary" "$exe"
strip --strip-debug "$exe"

# The marker goes in before patchelf rewrites the headers.
marker=$(mktemp)
trap 'rm -f "$marker"' EXIT
printf 'APP' >"$marker"
objcopy --update-section ".bundle_type_text=$marker" "$exe"

# Resolved paths of a library closure, one per line.
closure() { ldd "$1" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | xargs -r readlink -f | sort -u; }

webkit=$(ldd "$exe" | awk '$1 ~ /^libwebkit2gtk-4\.1\.so/ { print $3 }')
[ -n "$webkit" ] || { echo "$0: $binary does not link WebKitGTK 4.1" >&2; exit 1; }
libdir=$(dirname "$webkit")
platform=$(
  for root in "$webkit" "$libdir"/gio/modules/*.so "$libdir"/gtk-3.0/3.0.0/immodules/*.so \
              "$libdir"/gdk-pixbuf-2.0/2.10.0/loaders/*.so; do
    [ -e "$root" ] || continue
    readlink -f "$root"
    closure "$root"
  done | sort -u)
needed=$(
  {
    closure "$exe"
    for soname in $runtime_loaded; do
      path=$(ldconfig -p | awk -v soname="$soname" '$1 == soname && /x86-64/ { print $NF; exit }')
      [ -n "$path" ] || { echo "$0: $soname is not installed" >&2; exit 1; }
      readlink -f "$path"
      closure "$path"
    done
  } | sort -u)
for lib in $(comm -23 <(printf '%s\n' "$needed") <(printf '%s\n' "$platform")); do
  case "$(basename "$lib")" in
    ld-linux*|libc.so*|libm.so*|libpthread.so*|libdl.so*|librt.so*) continue ;;
  esac
  # Bundled under the name the binary asks for (its soname).
  soname=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
  cp -L "$lib" "$appdir/usr/lib/${soname:-$(basename "$lib")}"
  # Which package and version each copy is, for the release notes (the
  # package database may know the file under /lib or /usr/lib).
  owner=$( { dpkg-query -S "$lib" || dpkg-query -S "${lib#/usr}" || dpkg-query -S "/usr$lib"; } 2>/dev/null \
           | head -n1 | cut -d: -f1)
  version=$( [ -n "$owner" ] && dpkg-query -W -f='${Version}' "$owner" 2>/dev/null || echo unknown)
  echo "${soname:-$(basename "$lib")} ${owner:-unknown} $version" >>"$appdir/bundled-libraries"
done
for lib in "$appdir"/usr/lib/*; do
  [ -f "$lib" ] || continue
  chmod 644 "$lib"
  patchelf --set-rpath '$ORIGIN' "$lib"
done
patchelf --set-rpath '$ORIGIN/../lib' "$exe"
helper="$(dirname "$binary")/$helper_library"
[ -f "$helper" ] || { echo "$0: $helper is missing (built with the binary)" >&2; exit 1; }
install -D -m 644 "$helper" "$appdir/usr/$helper_library"

install -m 644 "$here/quillmet.desktop" "$appdir/quillmet.desktop"
install -m 644 "$here/quillmet.desktop" "$appdir/usr/share/applications/quillmet.desktop"
for size in 32x32 64x64 128x128; do
  install -D -m 644 "$here/icons/$size.png" "$appdir/usr/share/icons/hicolor/$size/apps/quillmet.png"
done
install -D -m 644 "$here/icons/128x128@2x.png" "$appdir/usr/share/icons/hicolor/256x256/apps/quillmet.png"
install -m 644 "$here/icons/128x128@2x.png" "$appdir/quillmet.png"
ln -sf quillmet.png "$appdir/.DirIcon"
install -m 755 "$here/appdir/AppRun" "$appdir/AppRun"
# Software centres and AppImage catalogues read the AppStream metainfo; its
# release is the version the binary carries.
version=$(objcopy -O binary --only-section=.quillmet_version "$exe" /dev/stdout | tr -d '\0')
mkdir -p "$appdir/usr/share/metainfo" "$appdir/usr/share/doc/quillmet"
sort -o "$appdir/usr/share/doc/quillmet/bundled-libraries" "$appdir/bundled-libraries"
rm "$appdir/bundled-libraries"
"$here/metainfo.sh" metainfo "$version" "$appdir/usr/share/metainfo/com.quillmet.desktopapp.metainfo.xml"

echo "$appdir"
