# Shared shell functions of the build, test and demo scripts: package
# installation, the zstd source, the Wine prefix and the wineserver.
# Sourced, never run.

MOLBER_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
MOLBER_BUILD=${MOLBER_BUILD_DIR:-$MOLBER_ROOT/build}
MOLBER_DIST=${MOLBER_DIST_DIR:-$MOLBER_ROOT/dist}
MOLBER_ZSTD_VERSION=1.5.4+dfsg2-5
MOLBER_ZSTD_SRC=$MOLBER_ROOT/.deps/zstd-$MOLBER_ZSTD_VERSION

export WINEPREFIX=$MOLBER_BUILD/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Our `wine` prefers the 64-bit loader, also when the 32-bit Wine is there.
case ":$PATH:" in *":$MOLBER_ROOT/scripts/wine-bin:"*) ;; *) export PATH=$MOLBER_ROOT/scripts/wine-bin:$PATH ;; esac

molber_log() { printf '[molber] %s\n' "$*" >&2; }
molber_die() { printf '[molber] error: %s\n' "$*" >&2; exit 1; }

MOLBER_PACKAGES=(
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 zstd libzstd-dev cmake ninja-build googletest libcli11-dev
  dpkg-dev python3 clang osslsigncode openssl
)

molber_install_packages() {
  local missing=() p
  for p in "${MOLBER_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  molber_log "installing: ${missing[*]}"
  [ "$(id -u)" -eq 0 ] || molber_die "missing packages (${missing[*]}) and not root"
  apt-get update -qq || molber_die "apt-get update failed"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    || molber_die "apt-get install failed"
}

# The Windows build links zstd from its source, cross-compiled by our CMake.
# Debian's source archive is the only outside source we may reach; the
# security pool lacks the files for the newer revision, hence the pin.
molber_fetch_zstd_source() {
  [ -f "$MOLBER_ZSTD_SRC/lib/zstd.h" ] && return 0
  if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    molber_log "adding a deb-src entry for bookworm"
    cat > /etc/apt/sources.list.d/molber-deb-src.sources <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    apt-get update -qq || molber_die "apt-get update failed"
  fi
  local tmp
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get source -qq "libzstd=$MOLBER_ZSTD_VERSION" >/dev/null 2>&1) \
    || { apt-get update -qq; (cd "$tmp" && apt-get source -qq "libzstd=$MOLBER_ZSTD_VERSION" >/dev/null 2>&1); } \
    || molber_die "apt-get source libzstd=$MOLBER_ZSTD_VERSION failed"
  mkdir -p "$MOLBER_ROOT/.deps"
  rm -rf "$MOLBER_ZSTD_SRC"
  mv "$tmp"/libzstd-*/ "$MOLBER_ZSTD_SRC"
  rm -rf "$tmp"
}

# A prefix of our own inside the build tree. The null graphics driver keeps
# every process start from looking for a display (about 2 s each without it).
molber_wine_prefix() {
  [ -f "$WINEPREFIX/.molber-ready" ] && return 0
  molber_log "creating the Wine prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wine wineboot.exe -i </dev/null >/dev/null 2>&1 || true
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1 \
    || molber_die "could not set the Wine graphics driver"
  wineserver -w
  touch "$WINEPREFIX/.molber-ready"
}

# A persistent wineserver with its stdio on /dev/null: an inherited pipe
# would keep ctest waiting for output that never ends.
# The first Windows program also starts Wine's background services, which
# inherit its stdio and live on: start them here, on /dev/null too.
molber_wine_start() {
  wineserver -p </dev/null >/dev/null 2>&1 &
  disown 2>/dev/null || true
  sleep 0.5
  wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 || true
}
molber_wine_stop() { wineserver -k </dev/null >/dev/null 2>&1 || true; }
