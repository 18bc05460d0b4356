#!/usr/bin/env bash
# Makes, once, a root of another Debian release for the packaging tests and
# keeps it outside the checkout (it survives fresh clones of the same machine):
#
#   tests/packaging/debian_root.sh make [SUITE]      prints the root's path
#   tests/packaging/debian_root.sh run ROOT SHARED -- COMMAND...
#
# `make` runs debootstrap --variant=minbase SUITE (default trixie) from the
# host's own Debian mirror and installs WebKitGTK there, the host platform an
# AppImage needs; it exits 3 when the archive cannot be reached.
# `run` starts COMMAND as root inside a throwaway overlay on ROOT (the cached
# root is never changed), in a private mount namespace with /dev, /proc, /sys,
# the X server's socket directory and SHARED (at the same path) bound in. The
# process that runs COMMAND is the one that started the script (exec all the
# way), so its pid, exit status and signals are the command's.
set -euo pipefail

cache=${QUILLMET_TEST_CACHE:-/var/cache/quillmet-tests}

mirror() {
  # The host's mirror: the root fetches from where the host's packages come.
  local uri
  uri=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [ -n "$uri" ] || uri=$(awk '$1 == "deb" && $2 !~ /security/ { print $2; exit }' /etc/apt/sources.list 2>/dev/null || true)
  echo "$uri"
}

make_root() {
  local suite=${1:-trixie}
  local root="$cache/$suite"
  [ -f "$root/.quillmet-ready" ] && { echo "$root"; return 0; }
  mkdir -p "$cache"
  local uri host
  uri=$(mirror)
  [ -n "$uri" ] || { echo "$0: no Debian mirror in the host's apt sources" >&2; exit 3; }
  host=${uri#*://}
  host=${host%%/*}
  timeout 10 bash -c "exec 3<>/dev/tcp/$host/80" 2>/dev/null || { echo "$0: $host cannot be reached" >&2; exit 3; }
  local partial="$root.partial"
  if [ ! -f "$partial/.base-ready" ]; then
    rm -rf "$partial"
    debootstrap --variant=minbase "$suite" "$partial" "$uri" >&2 || { echo "$0: debootstrap failed" >&2; exit 3; }
    touch "$partial/.base-ready"
  fi
  cp /etc/resolv.conf "$partial/etc/resolv.conf"
  unshare --mount --propagation private -- bash -euc '
    mount -t proc proc "$1/proc"
    chroot "$1" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    chroot "$1" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      libwebkit2gtk-4.1-0 >/dev/null
    chroot "$1" apt-get clean' _ "$partial" >&2 || { echo "$0: installing WebKitGTK in the root failed" >&2; exit 3; }
  touch "$partial/.quillmet-ready"
  mv "$partial" "$root"
  echo "$root"
}

run_in_root() {
  local root=$1 shared=$2
  shift 2
  [ "${1:-}" = "--" ] && shift
  local layer
  layer=$(mktemp -d "$shared/.root-XXXXXX")
  mkdir -p "$layer/upper" "$layer/work" "$layer/merged"
  exec unshare --mount --propagation private -- bash -euc '
    root=$1 shared=$2 layer=$3
    shift 3
    merged=$layer/merged
    mount -t overlay overlay -o "lowerdir=$root,upperdir=$layer/upper,workdir=$layer/work" "$merged"
    mount --rbind /dev "$merged/dev"
    mount -t proc proc "$merged/proc"
    mount --rbind /sys "$merged/sys"
    mkdir -p "$merged$shared" "$merged/tmp/.X11-unix"
    mount --bind "$shared" "$merged$shared"
    [ -d /tmp/.X11-unix ] && mount --bind /tmp/.X11-unix "$merged/tmp/.X11-unix"
    cp /etc/resolv.conf "$merged/etc/resolv.conf"
    exec chroot "$merged" /usr/bin/env PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"' _ "$root" "$shared" "$layer" "$@"
}

case "${1:-}" in
  make) shift; make_root "$@" ;;
  run) shift; run_in_root "$@" ;;
  *) echo "usage: $0 make [SUITE] | run ROOT SHARED -- COMMAND..." >&2; exit 2 ;;
esac
