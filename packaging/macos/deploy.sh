#!/bin/bash
# Installs print-agent for the Mac's logged-in user, as an MDM runs scripts: as root.
#
#   deploy.sh SETUP_DIR [USER]
#
# From the release folder this script sits in (share/doc/print-agent/macos/ of the unpacked
# universal tarball, or of /usr/local after an install), it:
#   1. installs the programs, man pages and documents into PREFIX (default /usr/local), and takes
#      the quarantine attribute off them;
#   2. copies SETUP_DIR, which the administrator prepares (config.toml, and certs/ with the
#      workstation's certificate, key and the server's CA), to ~USER/print-agent, owned by USER,
#      the key readable by USER alone;
#   3. has log rotation for ~USER/print-agent/print-agent.log (/etc/newsyslog.d);
#   4. runs `print-agent -install` as USER, in USER's login session, so that the launch agent
#      lands in USER's launchd domain (gui/UID). Run as root, it would go to gui/0.
#
# USER defaults to the user logged in at the console. With no one logged in, steps 1 to 3 are
# done and the script ends with status 75: run it again once the user has logged in.
#
# Environment: PREFIX (/usr/local), USERS_DIR (/Users), NEWSYSLOG_DIR (/etc/newsyslog.d).
set -euo pipefail

usage() { echo "usage: $0 SETUP_DIR [USER]" >&2; exit 2; }
die() { echo "deploy: $*" >&2; exit 1; }

setup=${1:-}
[ -n "$setup" ] || usage
[ -f "$setup/config.toml" ] || die "$setup/config.toml is missing"
[ "$(id -u)" -eq 0 ] || die "run as root (as an MDM does), e.g. sudo $0 $*"

prefix=${PREFIX:-/usr/local}
users_dir=${USERS_DIR:-/Users}
newsyslog_dir=${NEWSYSLOG_DIR:-/etc/newsyslog.d}
release=$(cd "$(dirname "$0")/../../../.." && pwd)
[ -x "$release/bin/print-agent" ] || die "no bin/print-agent in $release: run the copy inside the release"

user=${2:-$(stat -f %Su /dev/console 2>/dev/null || true)}
case $user in
"" | root | loginwindow | _mbsetupuser) user="" ;;
esac

# 1. Programs and documents. (Installing from /usr/local itself leaves the files as they are.)
if [ "$release" != "$(cd "$prefix" 2>/dev/null && pwd)" ]; then
  mkdir -p "$prefix/bin" "$prefix/share"
  for program in "$release"/bin/*; do
    # Copied to a temporary name and renamed, so that a running agent keeps its own file.
    install -m 755 "$program" "$prefix/bin/.${program##*/}.new"
    mv -f "$prefix/bin/.${program##*/}.new" "$prefix/bin/${program##*/}"
  done
  cp -R "$release/share/." "$prefix/share/"
fi
if command -v xattr >/dev/null; then
  xattr -dr com.apple.quarantine "$prefix/bin/print-agent" "$prefix/bin/print-agent-doctor" 2>/dev/null || true
fi
echo "deploy: programs in $prefix/bin"

if [ -z "$user" ]; then
  echo "deploy: no user is logged in; run this again after login to set up the agent" >&2
  exit 75
fi
uid=$(id -u "$user") || die "no user $user"
group=$(id -gn "$user")
home=$users_dir/$user
[ -d "$home" ] || die "no home folder $home"

# 2. The user's configuration and certificates.
dest=$home/print-agent
mkdir -p "$dest"
cp -R "$setup/." "$dest/"
chown -R "$user:$group" "$dest"
chmod 700 "$dest"
if [ -d "$dest/certs" ]; then
  chmod 700 "$dest/certs"
  find "$dest/certs" -type f -name '*key*' -exec chmod 600 {} +
fi
echo "deploy: configuration in $dest"

# 3. Log rotation for this user's log file.
conf=$release/share/doc/print-agent/macos/print-agent.newsyslog.conf
if [ -f "$conf" ] && [ -d "$newsyslog_dir" ]; then
  sed -e "s|^/Users/USER/|$home/|" -e "s|USER:staff|$user:$group|" "$conf" >"$newsyslog_dir/print-agent-$user.conf"
fi

# 4. The launch agent, installed by the user in the user's own session.
launchctl asuser "$uid" sudo -u "$user" -H \
  "$prefix/bin/print-agent" -install -config "$dest/config.toml"
echo "deploy: launch agent installed for $user"
