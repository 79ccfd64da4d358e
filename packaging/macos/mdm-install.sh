#!/bin/bash
# Installs or upgrades print-agent from its universal tarball: the one script an MDM needs.
#
#   mdm-install.sh RELEASE SHA256 [deploy.sh options...]
#
# RELEASE is the https:// address or the local path of print-agent-VERSION-macos-universal.tar.gz,
# SHA256 its digest from SHA256SUMS. The tarball is fetched into a new folder that only root can
# read, checked against the digest (nothing runs from a tarball that does not match), unpacked
# there, and its deploy.sh runs with the remaining options (--system, --user NAME, a set-up
# folder; none: upgrade what is installed). The folder is removed afterwards. The exit status is
# deploy.sh's: 75 means nobody was logged in for a per-user set-up. An upgrade to the version
# installed already (no set-up folder among the options, RELEASE named as the release names it)
# ends at once, with status 0, before anything is fetched, unless the installed programs are no
# longer root's alone: deploy.sh then moves them.
#
# Jamf passes the target volume, computer and user names as $1 to $3 and the script's parameters
# from $4 on: RELEASE in $4, SHA256 in $5, options in $6 and after, one option or value each. The
# user name of $3 goes to deploy.sh, which takes it for the user of a per-user set-up from a
# set-up folder, and never turns an upgrade into one.
#
# For MDMs that pass no parameters (Kandji, Intune), each release comes with its own copy,
# print-agent-VERSION-mdm-install.sh, in which the two lines below name that release's tarball
# and digest: run without RELEASE and SHA256, it installs that release. For an MDM that passes no
# options either, write deploy.sh's options into the third line, separated by spaces (so no
# option there may hold a space), for instance "--system --prefix /opt/print-agent".
set -euo pipefail

default_release=""
default_sha256=""
default_options=""

die() {
  echo "mdm-install: $*" >&2
  exit 1
}

# Whether root may run or read PATH: PATH is no symbolic link, and it and every folder above it
# belong to root and are writable by no one else. A folder above may be writable by others when
# it has the sticky bit (/tmp): no one else can then rename or replace what root owns in it. Sets
# safe to PATH without the links in the folders above it (run or read that, not PATH), or else
# unsafe to why not, and returns 1. (The same as root_path in deploy.sh's common.sh.)
root_path() {
  local dir left out d owner mode name
  safe="" unsafe=""
  if [ -L "$1" ]; then
    unsafe="$1 is a symbolic link"
    return 1
  fi
  if [ ! -e "$1" ]; then
    unsafe="$1 is missing"
    return 1
  fi
  if ! dir=$(cd -P "${1%/*}/" 2>/dev/null && pwd -P); then
    unsafe="${1%/*} cannot be reached"
    return 1
  fi
  safe=${dir%/}/${1##*/}
  # The path and each folder above it, nearest first, looked at by one stat.
  set -- "$safe"
  left=$dir
  while [ -n "$left" ]; do
    set -- "$@" "$left"
    left=${left%/*}
  done
  [ "$dir" = / ] || set -- "$@" /
  if ! out=$(stat -f '%u %Lp %Su' "$@" 2>/dev/null); then
    unsafe="$safe cannot be looked at"
    return 1
  fi
  while read -r owner mode name; do
    d=$1
    shift
    if [ "$owner" != 0 ]; then
      unsafe="$d does not belong to root (it is $name's)"
    else
      case $mode in
      *[2367]? | *[2367])
        if [ "$d" = "$safe" ] || [ ! -d "$d" ] || [ ! -k "$d" ]; then
          unsafe="$d is writable by others than root"
        fi
        ;;
      esac
    fi
    if [ -n "$unsafe" ]; then
      safe=""
      return 1
    fi
  done <<EOF
$out
EOF
}

# Jamf's fixed arguments go on to deploy.sh, which alone decides what the user name means.
mdm=()
if [ $# -ge 3 ] && [ "$1" = / ]; then
  mdm=("$1" "$2" "$3")
  shift 3
fi
args=()
for a; do [ -z "$a" ] || args+=("$a"); done
set -- ${args[@]+"${args[@]}"}
# A copy with its release filled in takes RELEASE and SHA256 only when both are given.
if [ -n "$default_release" ] && { [ $# -lt 2 ] || [ "${#2}" -ne 64 ] || [ -n "$(printf '%s' "$2" | tr -d '0-9a-fA-F')" ]; }; then
  if [ $# -eq 0 ] && [ -n "$default_options" ]; then
    read -r -a args <<<"$default_options"
    set -- "${args[@]}"
  fi
  set -- "$default_release" "$default_sha256" "$@"
fi
[ $# -ge 2 ] || {
  echo "usage: $0 RELEASE SHA256 [deploy.sh options]" >&2
  exit 2
}
release=$1 want=$(printf '%s' "$2" | tr 'A-F' 'a-f')
shift 2
[ "$(id -u)" -eq 0 ] || die "run as root (as an MDM does)"
case $want in
*[!0-9a-f]*) die "the SHA-256 must be 64 hexadecimal digits" ;;
esac
[ ${#want} -eq 64 ] || die "the SHA-256 must be 64 hexadecimal digits"

# The version installed already, as deploy.sh recorded it, with the prefix of its programs.
support=${SUPPORT_DIR:-/Library/Application Support/print-agent}
installed=$(sed -n 's/^version=//p' "$support/installation" 2>/dev/null | head -n 1) || true
prefix=$(sed -n 's/^prefix=//p' "$support/installation" 2>/dev/null | head -n 1) || true
name=${release##*/}
case $name in
print-agent-*-macos-universal.tar.gz)
  version=${name#print-agent-}
  version=${version%-macos-universal.tar.gz}
  ;;
*) version="" ;;
esac
# Whether deploy.sh's options ask for an upgrade only: no set-up folder, no user to set up, no
# other prefix.
only_upgrade() {
  while [ $# -gt 0 ]; do
    case $1 in
    --user) return 1 ;;
    --prefix) [ "${2:-}" = "$prefix" ] || return 1 ;;
    esac
    case $1 in
    --prefix | --uid) shift ;;
    -*) ;;
    *) return 1 ;; # a set-up folder
    esac
    [ $# -eq 0 ] || shift
  done
}
if only_upgrade "$@" && [ -n "$version" ] && [ "$version" = "$installed" ] &&
  root_path "$prefix/bin/print-agent"; then
  echo "mdm-install: print-agent $version is installed already, in $prefix"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/print-agent.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
case $release in
https://*) curl -fsSL --proto =https -o "$work/release.tar.gz" "$release" || die "cannot fetch $release" ;;
*://*) die "only https:// addresses or local paths: $release" ;;
*) cp "$release" "$work/release.tar.gz" || die "cannot read $release" ;;
esac
if command -v shasum >/dev/null; then
  got=$(shasum -a 256 "$work/release.tar.gz" | awk '{print $1}')
else
  got=$(sha256sum "$work/release.tar.gz" | awk '{print $1}')
fi
[ "$got" = "$want" ] || die "$release has SHA-256 $got, not $want"
mkdir "$work/release"
tar -xzf "$work/release.tar.gz" -C "$work/release"
deploy=("$work"/release/print-agent-*-macos-universal/share/doc/print-agent/macos/deploy.sh)
if [ ${#deploy[@]} -ne 1 ] || [ ! -f "${deploy[0]}" ]; then
  die "$release is not a macOS universal release"
fi
status=0
/bin/bash "${deploy[0]}" ${mdm[@]+"${mdm[@]}"} "$@" || status=$?
exit "$status"
