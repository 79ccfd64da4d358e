#!/bin/bash
# Extension attribute (Jamf and alike), run as root: whether launchd runs this Mac's print-agent,
# "system-wide: running", "user NAME: not loaded" or "not installed". Whether the agent is
# connected is connected.sh's answer.
# Each attribute is pasted alone into the MDM, so each opens with the same block (keep them alike).
# shellcheck disable=SC2034 # not every attribute uses every value of that block
label=ro.quelbar.printer
daemons=${DAEMONS_DIR:-/Library/LaunchDaemons}
support=${SUPPORT_DIR:-/Library/Application Support/print-agent}
# The installation deploy.sh recorded (no environment needed); PREFIX only where there is none.
prefix=$(sed -n 's/^prefix=//p' "$support/installation" 2>/dev/null | head -n 1)
prefix=${prefix:-${PREFIX:-/usr/local}}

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

# Which agent this Mac has: the system-wide one, else the console user's. Sets mode, domain,
# config and user (empty for the system-wide agent); mode stays empty when there is none.
mode="" domain="" config="" user=""
if [ -f "$daemons/$label.plist" ]; then
  mode=system-wide domain=system config=$support/config.toml
else
  user=$(stat -f %Su /dev/console 2>/dev/null || true)
  home=$(dscl . -read "/Users/$user" NFSHomeDirectory 2>/dev/null | sed -n 's/^NFSHomeDirectory: //p')
  if [ -n "$home" ] && [ -f "$home/Library/LaunchAgents/$label.plist" ]; then
    mode="user $user" domain=gui/$(id -u "$user") config=$home/print-agent/config.toml
  else
    user=""
  fi
fi

# Runs "$@" as the agent's user: root reads nothing in a user's folder. The system-wide agent's
# files are root's (its status file the role account's, read bounded below).
as_owner() {
  if [ -n "$user" ]; then sudo -u "$user" -H "$@"; else "$@"; fi
}

# A file of the agent's, read as its owner, only when it is a regular file, at most 64 KiB.
read_file() {
  # shellcheck disable=SC2016 # expanded by the inner shell, from its argument
  as_owner /bin/sh -c '[ -f "$1" ] && [ ! -L "$1" ] && head -c 65536 "$1"' sh "$1" 2>/dev/null || true
}

# The agent's status file (status.file in its configuration, relative to it); nothing when
# there is none.
status_json() {
  local file
  file=$(read_file "$config" | awk '
    /^[[:space:]]*\[/ { in_status = $0 ~ /^[[:space:]]*\[status\][[:space:]]*(#.*)?$/ }
    in_status && /^[[:space:]]*file[[:space:]]*=/ {
      sub(/^[^=]*=[[:space:]]*"/, ""); sub(/".*/, ""); print; exit
    }')
  [ -n "$file" ] || return 0
  case $file in /*) ;; *) file=${config%/*}/$file ;; esac
  read_file "$file"
}

# A value of the status file's JSON in $status ("key": "text" or "key": number, one a line).
json_value() {
  printf '%s\n' "${status:-}" | sed -n "s/^[[:space:]]*\"$1\": \"\{0,1\}\([^\",]*\)\"\{0,1\},\{0,1\}\$/\1/p" | head -n 1
}

if [ -z "$mode" ]; then
  echo "<result>not installed</result>"
  exit 0
fi
state=$(launchctl print "$domain/$label" 2>/dev/null | awk -F" = " '$1 ~ /^[[:space:]]*state$/ {print $2; exit}')
echo "<result>$mode: ${state:-not loaded}</result>"
