#!/usr/bin/env bash
# Builds a release of print-agent from the committed tree (HEAD) into dist/:
#
#   print-agent-VERSION.tar.gz                  the source, which the Homebrew formula builds
#   print-agent-VERSION-macos-universal.tar.gz  programs for arm64 and x86_64 Macs, in one file each
#   print-agent-VERSION-linux-x86_64.tar.gz     programs for Linux that need only the C library and libcups
#   print-agent-VERSION-mdm-install.sh          the MDM script with the macOS tarball's address
#                                               and digest filled in, for MDMs without parameters
#   print-agent-VERSION-mdm-uninstall.sh        undeploy.sh in one file, to paste into an MDM
#   SHA256SUMS                                  the digests of the tarballs and the MDM scripts
#   Formula/print-agent.rb                      the tap's formula, naming the source tarball
#
# The binary tarballs are laid out as `cmake --install` lays out a prefix (bin/, share/man/,
# share/doc/print-agent/), under one folder named like the tarball.
#
# The macOS programs are cross-built with Zig (scripts/install-deps.sh installs it) and link
# OpenSSL statically. OpenSSL is built from Debian's source package for each architecture, once:
# the result is kept in the cache folder below, under the source's digest.
#
#   scripts/release.sh
#   PA_RELEASE_URL=https://example.org/releases scripts/release.sh   # where the tarballs are served
#
# Environment: PA_RELEASE_URL (default: the placeholder below), PA_CACHE_DIR (default:
# ${XDG_CACHE_HOME:-~/.cache}/print-agent), PA_ZIG_DIR (default: PA_CACHE_DIR/zig-0.11.0).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

release_url=${PA_RELEASE_URL:-https://print-agent.example.com/releases}
cache=${PA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/print-agent}
export PA_ZIG_DIR=${PA_ZIG_DIR:-$cache/zig-0.11.0}
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
macos_min=11.0

log() { echo "=== $*"; }
die() { echo "release: $*" >&2; exit 1; }

for tool in git cmake ninja llvm-lipo-14 llvm-objdump-14 dpkg-source apt-get perl make; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps.sh"
done
[ -x "$PA_ZIG_DIR/zig" ] || die "zig is missing in $PA_ZIG_DIR: run scripts/install-deps.sh"

version=$(sed -n 's/^project(print-agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || die "no version in CMakeLists.txt"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "release: note: uncommitted changes are not part of the release (it is built from HEAD)" >&2
fi

dist=$root/dist
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$dist"
mkdir -p "$dist/Formula"

# --- The source tarball; everything else is built from what it holds. ---
name=print-agent-$version
log "source: $name.tar.gz"
git archive --format=tar.gz --prefix="$name/" -o "$dist/$name.tar.gz" HEAD
tar -xzf "$dist/$name.tar.gz" -C "$work"
src=$work/$name

# --- OpenSSL for macOS, from Debian's source package. ---
# The source comes through a private apt configuration (a deb-src entry for the archive the
# system already uses), which leaves the system's own lists alone.
openssl_source() {
  local apt=$cache/apt dl=$cache/openssl-source
  mkdir -p "$apt/sources" "$apt/lists/partial" "$apt/cache/archives/partial" "$dl"
  : >"$apt/sources/debian-src.sources"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >>"$apt/sources/debian-src.sources" &&
      echo >>"$apt/sources/debian-src.sources"
  done
  : >"$apt/sources/debian-src.list"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -n 's/^deb \(.*\)/deb-src \1/p' "$f" >>"$apt/sources/debian-src.list"
  done
  local apt_opts=(-o "Dir::Etc::SourceParts=$apt/sources" -o "Dir::Etc::SourceList=/dev/null"
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "APT::Sandbox::User=root")
  apt-get "${apt_opts[@]}" -qq update >&2 || die "apt-get update (source lists) failed"
  # The version the Linux build links is preferred; else the newest that can be fetched.
  local wanted versions v
  wanted=$(dpkg-query -W -f='${source:Version}' libssl-dev 2>/dev/null || true)
  versions=$( (echo "$wanted"; apt-cache "${apt_opts[@]}" showsrc openssl 2>/dev/null |
    sed -n 's/^Version: //p' | sort -rV) | awk 'NF && !seen[$0]++')
  for v in $versions; do
    if (cd "$dl" && apt-get "${apt_opts[@]}" -qq source --download-only "openssl=$v" >&2 2>/dev/null); then
      echo "$dl/openssl_${v#*:}.dsc"
      return 0
    fi
  done
  die "no openssl source package could be fetched"
}

# Builds OpenSSL (static libraries and headers) for one macOS architecture into the cache,
# unless it is there already; prints its folder. The cache key covers everything that shapes
# the result: the source package, Zig's version and the whole Configure command line.
openssl_for() {
  local arch=$1 dsc=$2 key out zig_arch
  case $arch in arm64) zig_arch=aarch64 ;; x86_64) zig_arch=x86_64 ;; esac
  # Zig brings no CommonCrypto headers: OpenSSL's random source then uses getentropy().
  # (--prefix is added below: it is the cache folder itself.)
  local configure=("darwin64-$arch-cc" no-shared no-tests no-module
    --libdir=lib --openssldir=/private/etc/ssl
    CC="$PA_ZIG_DIR/zig cc -target $zig_arch-macos.$macos_min"
    AR="$PA_ZIG_DIR/zig ar" RANLIB="$PA_ZIG_DIR/zig ranlib"
    -DOPENSSL_NO_APPLE_CRYPTO_RANDOM)
  key=$({ sha256sum "$dsc" | cut -d' ' -f1; "$PA_ZIG_DIR/zig" version; printf '%s\n' "${configure[@]}"; } |
    sed "s|$PA_ZIG_DIR|ZIG|g" | sha256sum | cut -c1-16)
  out=$cache/openssl/$key/$arch
  if [ -f "$out/.complete" ]; then
    echo "$out"
    return 0
  fi
  local build=$work/openssl-$arch
  rm -rf "$build" "$out"
  dpkg-source --no-check -x "$dsc" "$build" >/dev/null
  # Inside "( ... ) || ..." set -e does not apply: every step is chained with && so that the
  # first one to fail fails the build.
  (
    cd "$build" &&
      ./Configure "${configure[@]}" --prefix="$out" >"$build.log" 2>&1 &&
      make -j"$jobs" build_libs >>"$build.log" 2>&1 &&
      make install_dev >>"$build.log" 2>&1
  ) || { tail -n 40 "$build.log" >&2; die "OpenSSL for $arch failed to build (log above)"; }
  touch "$out/.complete"
  echo "$out"
}

# --- macOS: one build per architecture, joined into universal programs. ---
log "macOS: OpenSSL source"
dsc=$(openssl_source)
echo "$(basename "$dsc")"
stage_mac=$work/stage-macos
for arch in arm64 x86_64; do
  log "macOS $arch: OpenSSL (cached after the first release)"
  ossl=$(openssl_for "$arch" "$dsc")
  log "macOS $arch: print-agent"
  # Nothing touches a program once it is linked: the linker's ad-hoc signature covers the
  # finished file, and an arm64 program whose signature no longer matches is killed on launch.
  # So the programs are not stripped afterwards (no install --strip), and no install name is
  # rewritten.
  cmake -S "$src" -B "$work/macos-$arch" -G Ninja \
    --toolchain "$src/cmake/zig-macos.cmake" -DPA_MACOS_ARCH="$arch" -DPA_MACOS_MIN="$macos_min" \
    -DCMAKE_BUILD_TYPE=Release -DPA_BUILD_TESTS=OFF -DPA_SELF_CONTAINED=ON \
    -DPA_INSTALL_DEMO_SERVER=OFF -DOPENSSL_ROOT_DIR="$ossl" -DCMAKE_INSTALL_PREFIX=/usr/local \
    >/dev/null
  cmake --build "$work/macos-$arch" -j "$jobs" --target print-agent print-agent-doctor
  cmake --install "$work/macos-$arch" --prefix "$work/stage-macos-$arch" >/dev/null
done
log "macOS: universal programs"
cp -R "$work/stage-macos-arm64" "$stage_mac"
for program in "$stage_mac"/bin/*; do
  rm "$program"
  llvm-lipo-14 -create "$work/stage-macos-arm64/bin/${program##*/}" \
    "$work/stage-macos-x86_64/bin/${program##*/}" -output "$program"
  chmod 755 "$program"
done

# --- Linux: the self-contained build (OpenSSL, the C++ runtime and the libraries inside). ---
log "Linux x86_64: print-agent"
cmake -S "$src" -B "$work/linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPA_BUILD_TESTS=OFF \
  -DPA_SELF_CONTAINED=ON -DPA_INSTALL_DEMO_SERVER=OFF -DCMAKE_INSTALL_PREFIX=/usr/local >/dev/null
cmake --build "$work/linux" -j "$jobs" --target print-agent print-agent-doctor
cmake --install "$work/linux" --prefix "$work/stage-linux" --strip >/dev/null

# --- Checks, then the tarballs. ---
log "checks"
bash "$src/scripts/check-packaging.sh" macos "$stage_mac/bin/print-agent" "$stage_mac/bin/print-agent-doctor"
bash "$src/scripts/check-packaging.sh" self-contained "$work/stage-linux/bin/print-agent" \
  "$work/stage-linux/bin/print-agent-doctor"

pack() {  # pack STAGE NAME: NAME.tar.gz holding STAGE's files under the folder NAME
  rm -rf "${work:?}/$2"
  mv "$1" "$work/$2"
  # Owner, order and times fixed, so that the tarball depends only on its files.
  tar -C "$work" --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="@$(git log -1 --format=%ct HEAD)" -cf - "$2" | gzip -n >"$dist/$2.tar.gz"
}
pack "$stage_mac" "$name-macos-universal"
pack "$work/stage-linux" "$name-linux-x86_64"

log "MDM scripts"
mac_sha=$(sha256sum "$dist/$name-macos-universal.tar.gz" | cut -d' ' -f1)
sed -e "s|^default_release=\"\"\$|default_release=\"$release_url/$name-macos-universal.tar.gz\"|" \
  -e "s|^default_sha256=\"\"\$|default_sha256=\"$mac_sha\"|" \
  packaging/macos/mdm-install.sh >"$dist/$name-mdm-install.sh"
chmod 755 "$dist/$name-mdm-install.sh"
grep -q "^default_sha256=\"$mac_sha\"\$" "$dist/$name-mdm-install.sh" || die "the MDM script has no default_sha256 line to fill in"
# undeploy.sh with common.sh in place of the lines that read it from beside the script, to paste
# into an MDM.
# shellcheck disable=SC2016 # sed's patterns, not the shell's
sed -e '/^# (scripts\/release.sh puts common.sh in place/d' -e '/^here=\$(cd "\$(dirname "\$0")" && pwd -P)$/d' \
  -e '/^# shellcheck source=common.sh /d' -e '/^\. "\$here\/common.sh"$/{r packaging/macos/common.sh' -e 'd;}' \
  packaging/macos/undeploy.sh >"$dist/$name-mdm-uninstall.sh"
chmod 755 "$dist/$name-mdm-uninstall.sh"
if grep -q '[$]here' "$dist/$name-mdm-uninstall.sh" || ! grep -q '^stop_job()' "$dist/$name-mdm-uninstall.sh"; then
  die "undeploy.sh has no lines reading common.sh to put it in place of"
fi

(cd "$dist" && sha256sum "$name.tar.gz" "$name-macos-universal.tar.gz" "$name-linux-x86_64.tar.gz" \
  "$name-mdm-install.sh" "$name-mdm-uninstall.sh" >SHA256SUMS)

log "formula"
source_sha=$(sha256sum "$dist/$name.tar.gz" | cut -d' ' -f1)
sed -e "s|^  url \".*\"|  url \"$release_url/$name.tar.gz\"|" \
  -e "s|^  sha256 \".*\"|  sha256 \"$source_sha\"|" \
  packaging/homebrew/Formula/print-agent.rb >"$dist/Formula/print-agent.rb"
grep -q "^  sha256 \"$source_sha\"" "$dist/Formula/print-agent.rb" || die "the formula has no sha256 line to fill in"

log "done: $dist"
(cd "$dist" && ls -l "$name.tar.gz" "$name-macos-universal.tar.gz" "$name-linux-x86_64.tar.gz" \
  "$name-mdm-install.sh" "$name-mdm-uninstall.sh" SHA256SUMS Formula/print-agent.rb)
