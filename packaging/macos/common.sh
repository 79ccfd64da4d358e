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
# Where deploy.sh notes the prefix it installed into, for the scripts that run later without it
# (undeploy.sh, the extension attributes): root's, in root's folder.
record=$support/installation

# The prefix of the installation deploy.sh recorded, or nothing.
# (Shell builtins only, here and below: the scripts ask often.)
recorded_prefix() {
  local line
  if [ -f "$record" ] && [ ! -L "$record" ]; then
    while IFS= read -r line || [ -n "$line" ]; do
      case $line in
      prefix=*)
        echo "${line#prefix=}"
        return 0
        ;;
      esac
    done <"$record"
  fi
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
