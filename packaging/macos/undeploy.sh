#!/bin/bash
# Removes print-agent from a Mac, as root:
#
#   undeploy.sh [--dry-run] [--purge] [--keep-programs] [--user NAME]
#
# Without --user it removes everything deploy.sh set up: every user's launch agent, the
# system-wide LaunchDaemon and its role account, the newsyslog entries, the system-wide
# configuration with its key, spool and logs (including a set-up folder staged there), and the
# programs, man pages and documents in the prefix deploy.sh recorded (PREFIX, when set, takes its
# place; --keep-programs keeps them; a file there that someone else than root could change, or
# that lies in such a folder, stays, and the script says so). Each agent is stopped, and the
# script waits until it has ended, before anything of it is removed.
# Users' own ~/print-agent folders (their configuration, key, log and received files) are
# removed too with --purge, by a process running as each user. --user NAME removes only NAME's
# launch agent (and with --purge NAME's ~/print-agent): the way to leave a per-user agent for the
# system-wide one. Renewed key pairs that an agent keeps in a storage.temp_dir outside the
# folders removed go with the folder they belong to. --dry-run lists what would be removed and
# changes nothing.
#
# As the script of an MDM that passes the target volume, computer and user names first (Jamf:
# $1 to $3), it takes its options from $4 on. Each release also comes with
# print-agent-VERSION-mdm-uninstall.sh, this script with common.sh in it, to paste into an MDM.
#
# Environment: as deploy.sh (PREFIX, NEWSYSLOG_DIR, DAEMONS_DIR, SUPPORT_DIR, LOGS_DIR).
set -euo pipefail

# (scripts/release.sh puts common.sh in place of the three lines below for mdm-uninstall.sh)
here=$(cd "$(dirname "$0")" && pwd -P)
# shellcheck source=common.sh source-path=SCRIPTDIR disable=SC1091
. "$here/common.sh"

usage() {
  echo "usage: $0 [--dry-run] [--purge] [--keep-programs] [--user NAME]" >&2
  exit 2
}
die() {
  echo "undeploy: $*" >&2
  exit 1
}

if [ $# -ge 3 ] && [ "$1" = / ]; then
  shift 3
  args=()
  for a; do [ -z "$a" ] || args+=("$a"); done
  set -- ${args[@]+"${args[@]}"}
fi

dry=no purge=no programs=yes only=""
while [ $# -gt 0 ]; do
  case $1 in
  --dry-run) dry=yes ;;
  --purge) purge=yes ;;
  --keep-programs) programs=no ;;
  --user)
    [ $# -ge 2 ] || usage
    only=$2
    shift
    ;;
  *) usage ;;
  esac
  shift
done
[ "$(id -u)" -eq 0 ] || die "run as root (as an MDM does)"

# The prefix deploy.sh installed into, as it recorded it.
prefix=${PREFIX:-$(recorded prefix)}
prefix=${prefix:-/usr/local}

# Runs a removal, or with --dry-run only says what it would remove.
remove() {
  local what=$1
  shift
  if [ "$dry" = yes ]; then
    echo "would remove $what"
  elif "$@"; then
    echo "removed $what"
  else
    echo "undeploy: removing $what failed; continuing" >&2
  fi
}

# storage.temp_dir of a configuration, read as TOML reads it: the table's name and the key in any
# letter case, the value a basic string ("...", with its escapes) or a literal one ('...'),
# then a comment or nothing. Prints nothing for a value it cannot read so (a \u escape, a
# multi-line string): the renewed pairs then stay, and so does everything else.
# shellcheck disable=SC2016 # an awk program: its $0 is awk's
temp_dir_awk='
  /^[[:space:]]*\[/ { in_storage = tolower($0) ~ /^[[:space:]]*\[[[:space:]]*storage[[:space:]]*\][[:space:]]*(#.*)?$/; next }
  in_storage && tolower($0) ~ /^[[:space:]]*["\047]?temp_dir["\047]?[[:space:]]*=/ {
    v = $0; sub(/^[^=]*=[[:space:]]*/, "", v)
    if (v ~ /^\047\047\047/ || v ~ /^"""/) exit
    if (v ~ /^\047[^\047]*\047[[:space:]]*(#.*)?$/) { sub(/^\047/, "", v); sub(/\047.*/, "", v); print v; exit }
    if (v !~ /^"/) exit
    out = ""
    for (i = 2; i <= length(v); i++) {
      c = substr(v, i, 1)
      if (c == "\"") { if (substr(v, i + 1) ~ /^[[:space:]]*(#.*)?$/) print out; exit }
      if (c == "\\") {
        c = substr(v, ++i, 1)
        if (c == "b") c = "\b"; else if (c == "t") c = "\t"; else if (c == "n") c = "\n"
        else if (c == "f") c = "\f"; else if (c == "r") c = "\r"
        else if (c != "\"" && c != "\\") exit
      }
      out = out c
    }
    exit
  }'
# The renewed key pairs that an agent keeps in the .print-agent folder of its storage.temp_dir,
# removed on their own where that folder lies outside FOLDER (which goes as a whole), as the
# configuration's owner (nothing: root). Nothing happens when the configuration names no
# temp_dir, or holds no renewed pair.
# shellcheck disable=SC2016 # expanded by the inner shell, from its arguments
renewed_in='
  c=$1
  [ -f "$c" ] && [ ! -L "$c" ] || exit 0
  d=$(awk "$2" "$c")
  [ -n "$d" ] || exit 0
  case $d in /*) ;; *) d=${c%/*}/$d ;; esac
  s=$d/.print-agent
  [ -d "$s" ] && [ ! -L "$s" ] || exit 0
  for f in "$s"/renewed "$s"/renewed-*.key "$s"/renewed-*.pem; do
    if [ -f "$f" ]; then echo "$s"; exit 0; fi
  done'
purge_renewed() { # CONFIG FOLDER [USER]
  local as=() state
  [ -z "${3:-}" ] || as=(sudo -u "$3" -H)
  state=$(${as[@]+"${as[@]}"} /bin/sh -c "$renewed_in" sh "$1" "$temp_dir_awk" 2>/dev/null) || return 0
  [ -n "$state" ] || return 0
  case $state in "$2"/*) return 0 ;; esac
  # shellcheck disable=SC2016 # expanded by the inner shell, from its argument
  remove "the renewed key pairs in $state" ${as[@]+"${as[@]}"} /bin/sh -c '
    rm -f "$1"/renewed "$1"/renewed-*.key "$1"/renewed-*.pem' sh "$state"
}

# A user's launch agent: stopped by root in the user's domain (waiting until it has ended), then
# its file removed by the user.
user_agent_gone() { # UID NAME PLIST
  stop_job "gui/$1/$label"
  sudo -u "$2" -H rm -f "$3"
}
remove_user_agent() { # NAME HOME
  local name=$1 home=$2 plist uid
  [ -z "$only" ] || [ "$name" = "$only" ] || return 0
  plist=$home/Library/LaunchAgents/$label.plist
  if [ -f "$plist" ] || [ -L "$plist" ]; then
    uid=$(id -u "$name")
    remove "$name's launch agent $plist" user_agent_gone "$uid" "$name" "$plist"
  fi
  if [ "$purge" = yes ] && { [ -e "$home/print-agent" ] || [ -L "$home/print-agent" ]; }; then
    purge_renewed "$home/print-agent/config.toml" "$home/print-agent" "$name"
    remove "$home/print-agent" sudo -u "$name" -H rm -rf "$home/print-agent"
  fi
}
each_user remove_user_agent
[ -z "$only" ] || exit 0

# The system-wide agent and everything it had, once the agent has ended: until then it may still
# write into its folders, and its account must not go from under it.
daemon_gone() {
  stop_job "system/$label"
  rm -f "$daemon_plist"
}
if [ -f "$daemon_plist" ] || [ -L "$daemon_plist" ]; then
  remove "the system-wide agent $daemon_plist" daemon_gone
fi
if dscl . -read "/Users/$role" UniqueID >/dev/null 2>&1; then
  remove "the role account $role" dscl . -delete "/Users/$role"
fi
if dscl . -read "/Groups/$role" PrimaryGroupID >/dev/null 2>&1; then
  remove "the group $role" dscl . -delete "/Groups/$role"
fi
purge_renewed "$support/config.toml" "$support"
for d in "$support" "$logs"; do
  if [ -e "$d" ] || [ -L "$d" ]; then remove "$d" rm -rf "$d"; fi
done
for f in "$newsyslog_dir"/print-agent.conf "$newsyslog_dir"/print-agent-*.conf; do
  if [ -e "$f" ]; then remove "$f" rm -f "$f"; fi
done

# The programs, where root alone can change them and the folders they are in: a user's folder
# (/usr/local/bin after Homebrew, say) could turn a path into another file under root's rm.
if [ "$programs" = yes ]; then
  for f in bin/print-agent bin/print-agent-doctor share/man/man8/print-agent.8 \
    share/man/man8/print-agent-doctor.8 share/man/man5/print-agent.toml.5 share/doc/print-agent; do
    if [ ! -e "$prefix/$f" ] && [ ! -L "$prefix/$f" ]; then continue; fi
    if root_path "$prefix/$f"; then
      remove "$prefix/$f" rm -rf "$safe"
    else
      echo "undeploy: leaving $prefix/$f: $unsafe" >&2
    fi
  done
fi
