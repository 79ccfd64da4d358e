# What deploy.sh and undeploy.sh share; they read it from the folder they sit in. Not a script
# of its own.
# shellcheck shell=bash disable=SC2034 # the values are the scripts' that read this file

label=ro.quelbar.printer
role=_printagent
newsyslog_dir=${NEWSYSLOG_DIR:-/etc/newsyslog.d}
daemons_dir=${DAEMONS_DIR:-/Library/LaunchDaemons}
support=${SUPPORT_DIR:-/Library/Application Support/print-agent}
logs=${LOGS_DIR:-/Library/Logs/print-agent}
daemon_plist=$daemons_dir/$label.plist
# Where deploy.sh notes the prefix it installed into and the version installed there, for the
# scripts that run later without it (undeploy.sh, the extension attributes, mdm-install.sh):
# root's, in root's folder.
record=$support/installation
# Where deploy.sh installs when /usr/local is not root's alone (Homebrew on Intel Macs gives its
# folders to a user), also when that happens after an installation there.
fallback_prefix=${FALLBACK_PREFIX:-/opt/print-agent}

# A value deploy.sh recorded (KEY: prefix, version), or nothing.
# (Shell builtins only, here and below: the scripts ask often.)
recorded() {
  local line
  if [ -f "$record" ] && [ ! -L "$record" ]; then
    while IFS= read -r line || [ -n "$line" ]; do
      case $line in
      "$1"=*)
        echo "${line#"$1"=}"
        return 0
        ;;
      esac
    done <"$record"
  fi
}

# Whether root may run or read PATH: PATH is no symbolic link, and it and every folder above it
# belong to root and are writable by no one else. A folder above may be writable by others when
# it has the sticky bit (/tmp): no one else can then rename or replace what root owns in it. Sets
# safe to PATH without the links in the folders above it (run or read that, not PATH), or else
# unsafe to why not, and returns 1. Each extension attribute holds a copy of this function (they
# are pasted alone into an MDM): keep them alike.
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

# A user's home folder, as the directory service knows it.
home_of() {
  local line
  line=$(dscl . -read "/Users/$1" NFSHomeDirectory 2>/dev/null) || return 0
  case $line in
  "NFSHomeDirectory: "*) echo "${line#NFSHomeDirectory: }" ;;
  esac
}

# Runs "$@" NAME HOME for every account the directory service knows, with the account list on
# a descriptor of its own: what "$@" runs may read its standard input.
each_user() {
  local name home
  while read -r name home <&3; do
    [ -n "$home" ] || continue
    "$@" "$name" "$home"
  done 3< <(dscl . -list /Users NFSHomeDirectory)
}

# launchd ends a job after `launchctl bootout` has returned, and until it has ended a bootstrap of
# its label fails ("5: Input/output error"). The agent may take launchd's ExitTimeOut (30 s) to
# stop, so the waits below allow a little more than that, one second at a time.
launchd_wait=${LAUNCHD_WAIT:-40}

# Stops a job (DOMAIN/LABEL) and waits, bounded, until launchd no longer lists it.
stop_job() {
  local n=0
  launchctl bootout "$1" 2>/dev/null || return 0
  while launchctl print "$1" >/dev/null 2>&1 && [ "$n" -lt "$launchd_wait" ]; do
    sleep 1
    n=$((n + 1))
  done
}

# Runs "$@" (a bootstrap, or a command that bootstraps) until it succeeds, for as long as a job of
# the same label may still be ending. The last attempt's errors are shown.
retry_bootstrap() {
  local n=1
  while ! "$@" >/dev/null 2>&1; do
    if [ "$n" -ge "$launchd_wait" ]; then
      "$@"
      return
    fi
    sleep 1
    n=$((n + 1))
  done
}
