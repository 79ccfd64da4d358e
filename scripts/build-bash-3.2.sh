#!/bin/bash
# Builds GNU bash 3.2, the shell of macOS's /bin/bash, once, for the tests that run the fleet
# scripts under it:
#
#   scripts/build-bash-3.2.sh [TARBALL]
#
# TARBALL defaults to ../shared/tools/bash-3.2.48.tar.gz beside the checkout. The shell goes to
# ${XDG_CACHE_HOME:-~/.cache}/print-agent/bash-3.2.48/bash and is built again only when the
# tarball's SHA-256 differs from the one it was built from. Without the tarball it does nothing
# (the tests then skip their bash 3.2 cases and say why). Prints nothing but errors.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd -P)
tarball=${1:-$(git -C "$top" rev-parse --show-toplevel 2>/dev/null || echo "$top")/../shared/tools/bash-3.2.48.tar.gz}
[ -f "$tarball" ] || exit 0

cache=${XDG_CACHE_HOME:-$HOME/.cache}/print-agent
dest=$cache/bash-3.2.48
if command -v sha256sum >/dev/null; then
  digest=$(sha256sum "$tarball" | cut -c1-64)
else
  digest=$(shasum -a 256 "$tarball" | cut -c1-64)
fi
if [ -x "$dest/bash" ] && [ "$(cat "$dest/tarball.sha256" 2>/dev/null)" = "$digest" ]; then
  exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/.bash-3.2.48.XXXXXX")
trap 'rm -rf "$work"' EXIT
tar -xzf "$tarball" -C "$work"
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
log=$work/build.log
# bash 3.2 predates C99's rules on implicit declarations; gnu89 builds it with today's compilers.
# Its makefile is not safe to run in parallel.
# configure runs many small checks, a fifth faster under dash where there is one (the
# same config.h either way).
shell=/bin/sh
[ ! -x /bin/dash ] || shell=/bin/dash
if ! (cd "$src" && CFLAGS='-O2 -std=gnu89' CONFIG_SHELL=$shell $shell ./configure && make -j1) \
    >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "build-bash-3.2: building bash 3.2 from $tarball failed" >&2
  exit 1
fi
mkdir "$work/out"
cp "$src/bash" "$work/out/bash"
echo "$digest" >"$work/out/tarball.sha256"
# Into place by renames, so that a test never finds half a build.
rm -rf "$dest.old"
if [ -e "$dest" ]; then mv "$dest" "$dest.old"; fi
mv "$work/out" "$dest"
rm -rf "$dest.old"
