#!/bin/sh
# Writes the AppStream metainfo and the Debian changelog for a release:
#
#   packaging/metainfo.sh metainfo VERSION OUTPUT
#   packaging/metainfo.sh changelog VERSION OUTPUT     (gzip -9n, as Debian keeps it)
#
# The release date is SOURCE_DATE_EPOCH's where it is set (reproducible
# builds), else the date of the source's last commit, else today.
set -eu
[ $# -eq 3 ] || { echo "usage: $0 metainfo|changelog VERSION OUTPUT" >&2; exit 2; }
what=$1 version=$2 output=$3
here=$(cd "$(dirname "$0")" && pwd)
case "$version" in
  *[!0-9.]*|'') echo "$0: $version is not a version" >&2; exit 2 ;;
esac
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$here" log -1 --format=%ct 2>/dev/null || date +%s)
fi
day=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)
temp=$(mktemp "$output.XXXXXX")
trap 'rm -f "$temp"' EXIT
case "$what" in
  metainfo)
    sed -e "s/@VERSION@/$version/g" -e "s/@DATE@/$day/g" "$here/com.quillmet.desktopapp.metainfo.xml.in" >"$temp" ;;
  changelog)
    stamp=$(LC_ALL=C date -u -d "@$SOURCE_DATE_EPOCH" -R)
    printf 'quillmet (%s) stable; urgency=medium\n\n  * Release %s of Quillmet Desktop.\n\n -- Quillmet <desktop@quillmet.com>  %s\n' \
      "$version" "$version" "$stamp" | gzip -9n >"$temp" ;;
  *) echo "$0: $what: not metainfo or changelog" >&2; exit 2 ;;
esac
chmod 644 "$temp"
mv -f "$temp" "$output"
trap - EXIT
