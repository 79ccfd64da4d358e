#!/bin/bash
# Removes what deploy.sh installed, as root:
#
#   undeploy.sh [USER] [--purge]
#
# Unloads and removes USER's launch agent (as USER, in USER's session), removes the programs,
# man pages and documents from PREFIX (default /usr/local) and USER's log rotation entry. USER's
# ~/print-agent (configuration, certificates with the private key, log, received files) stays
# unless --purge is given. USER defaults to the user logged in at the console.
#
# Environment: PREFIX (/usr/local), USERS_DIR (/Users), NEWSYSLOG_DIR (/etc/newsyslog.d).
set -euo pipefail

die() { echo "undeploy: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "run as root (as an MDM does)"

purge=no
user=""
for arg; do
  case $arg in
  --purge) purge=yes ;;
  -*) echo "usage: $0 [USER] [--purge]" >&2; exit 2 ;;
  *) user=$arg ;;
  esac
done
[ -n "$user" ] || user=$(stat -f %Su /dev/console 2>/dev/null || true)
case $user in
"" | root | loginwindow | _mbsetupuser) user="" ;;
esac

prefix=${PREFIX:-/usr/local}
users_dir=${USERS_DIR:-/Users}
newsyslog_dir=${NEWSYSLOG_DIR:-/etc/newsyslog.d}

if [ -n "$user" ]; then
  uid=$(id -u "$user") || die "no user $user"
  if [ -x "$prefix/bin/print-agent" ]; then
    launchctl asuser "$uid" sudo -u "$user" -H "$prefix/bin/print-agent" -uninstall ||
      echo "undeploy: removing the launch agent failed; continuing" >&2
  fi
  rm -f "$newsyslog_dir/print-agent-$user.conf"
  if [ "$purge" = yes ]; then
    rm -rf "${users_dir:?}/$user/print-agent"
    echo "undeploy: removed $users_dir/$user/print-agent"
  fi
fi

rm -f "$prefix/bin/print-agent" "$prefix/bin/print-agent-doctor" \
  "$prefix/share/man/man8/print-agent.8" "$prefix/share/man/man8/print-agent-doctor.8" \
  "$prefix/share/man/man5/print-agent.toml.5"
rm -rf "$prefix/share/doc/print-agent"
echo "undeploy: print-agent removed from $prefix"
