#!/bin/bash
# Installs or upgrades print-agent on a Mac, as an MDM runs scripts: as root.
#
#   deploy.sh [--system] [--user NAME] [SETUP_DIR]
#   deploy.sh SETUP_DIR [USER]                       (the older form; still accepted)
#
# Run from the release folder this script sits in (share/doc/print-agent/macos/ of the unpacked
# universal tarball). It installs the programs, man pages and documents into PREFIX (default
# /usr/local), takes the quarantine attribute off them, and then:
#
#   --system   sets up the system-wide agent, recommended for fleets: a LaunchDaemon that runs the
#              agent as the hidden role account _printagent (created when missing), configuration
#              and certificates in /Library/Application Support/print-agent (root's; the key
#              readable by the role account alone), the log in /Library/Logs/print-agent, rotated
#              by newsyslog. It prints with nobody logged in, and no user can read the key or stop
#              the agent.
#   otherwise  sets up the per-user launch agent of USER (--user, default: the user logged in at
#              the console): SETUP_DIR is copied to ~USER/print-agent by a process running as
#              USER, and `print-agent -install` runs as USER in USER's login session. With nobody
#              logged in, the programs are installed and the script ends with status 75: run it
#              again after login.
#
# SETUP_DIR, which the administrator prepares, holds config.toml and certs/ (the workstation's
# certificate, its key and the server's CA). Without SETUP_DIR the script upgrades: it replaces
# the programs and restarts every installed agent (the daemon, and each user's), keeping their
# configuration and certificates. Running it twice does no harm.
#
# As the script of an MDM that passes the target volume, computer and user names first (Jamf:
# $1 to $3), it takes the user from $3 and its options from $4 on, one option or value each.
#
# Environment (for tests and unusual layouts): PREFIX (/usr/local), NEWSYSLOG_DIR
# (/etc/newsyslog.d), DAEMONS_DIR (/Library/LaunchDaemons), SUPPORT_DIR (/Library/Application
# Support/print-agent), LOGS_DIR (/Library/Logs/print-agent).
set -euo pipefail

label=ro.quelbar.printer
role=_printagent

usage() {
  echo "usage: $0 [--system] [--user NAME] [SETUP_DIR]" >&2
  exit 2
}
die() {
  echo "deploy: $*" >&2
  exit 1
}
say() { echo "deploy: $*"; }

# An MDM's fixed arguments: target volume, computer name, user name; then the options, one each.
if [ $# -ge 3 ] && [ "$1" = / ]; then
  mdm_user=$3
  shift 3
  args=()
  for a; do [ -z "$a" ] || args+=("$a"); done
  [ -z "$mdm_user" ] || args+=(--user "$mdm_user")
  set -- ${args[@]+"${args[@]}"}
fi

system=no user="" setup="" positional=0
while [ $# -gt 0 ]; do
  case $1 in
  --system) system=yes ;;
  --user)
    [ $# -ge 2 ] || usage
    user=$2
    shift
    ;;
  -*) usage ;;
  *)
    positional=$((positional + 1))
    case $positional in
    1) setup=$1 ;;
    2) user=$1 ;;
    *) usage ;;
    esac
    ;;
  esac
  shift
done

[ "$(id -u)" -eq 0 ] || die "run as root (as an MDM does), e.g. sudo $0"
if [ -n "$setup" ]; then
  setup=$(cd "$setup" 2>/dev/null && pwd -P) || die "no set-up folder $setup"
  [ -f "$setup/config.toml" ] || die "$setup/config.toml is missing"
fi

prefix=${PREFIX:-/usr/local}
newsyslog_dir=${NEWSYSLOG_DIR:-/etc/newsyslog.d}
daemons_dir=${DAEMONS_DIR:-/Library/LaunchDaemons}
support=${SUPPORT_DIR:-/Library/Application Support/print-agent}
logs=${LOGS_DIR:-/Library/Logs/print-agent}
daemon_plist=$daemons_dir/$label.plist
release=$(cd "$(dirname "$0")/../../../.." && pwd -P)
[ -x "$release/bin/print-agent" ] || die "no bin/print-agent in $release: run the copy inside the release"
umask 022

# A user's home folder, as the directory service knows it.
home_of() {
  dscl . -read "/Users/$1" NFSHomeDirectory 2>/dev/null | sed -n 's/^NFSHomeDirectory: //p'
}

# A folder that only root may change: owned by root, not writable by group or others, and no
# symbolic link. Made (with its missing parents) when absent.
root_folder() {
  local d=$1
  if [ ! -e "$d" ] && [ ! -L "$d" ]; then
    mkdir -p "$d"
    chmod "${2:-755}" "$d"
  fi
  if [ ! -d "$d" ] || [ -L "$d" ]; then die "$d is not a folder"; fi
  [ "$(stat -f %u "$d")" = 0 ] || die "$d does not belong to root (root writes only into folders no one else can change)"
  case $(stat -f %Lp "$d") in
  *[2367]? | *[2367]) die "$d is writable by others than root" ;;
  esac
}

# 1. Programs and documents, replaced by renaming so that a running agent keeps its own file.
if [ "$release" != "$(cd "$prefix" 2>/dev/null && pwd -P)" ]; then
  root_folder "$prefix"
  root_folder "$prefix/bin"
  root_folder "$prefix/share"
  for program in "$release"/bin/*; do
    install -m 755 "$program" "$prefix/bin/.${program##*/}.new"
    mv -f "$prefix/bin/.${program##*/}.new" "$prefix/bin/${program##*/}"
  done
  cp -R "$release/share/." "$prefix/share/"
fi
if command -v xattr >/dev/null; then
  xattr -dr com.apple.quarantine "$prefix/bin/print-agent" "$prefix/bin/print-agent-doctor" 2>/dev/null || true
fi
say "programs in $prefix/bin"

# Entries this script wrote in earlier versions rotated logs inside users' homes as root.
for old in "$newsyslog_dir"/print-agent-*.conf; do
  [ -e "$old" ] || continue
  rm -f "$old"
  say "removed $old (root no longer rotates files in a user's folder)"
done

# 2a. The system-wide agent.
role_account() {
  if ! dscl . -read "/Users/$role" UniqueID >/dev/null 2>&1; then
    # The first id below 500 (hidden from the login window) that no user or group holds.
    local id=300 taken
    taken=$( (dscl . -list /Users UniqueID; dscl . -list /Groups PrimaryGroupID) | awk '{print $2}')
    while printf '%s\n' "$taken" | grep -qx "$id"; do id=$((id + 1)); done
    [ "$id" -lt 500 ] || die "no free id below 500 for $role"
    dscl . -create "/Groups/$role" PrimaryGroupID "$id"
    dscl . -create "/Groups/$role" RealName "print-agent"
    dscl . -create "/Users/$role" UniqueID "$id"
    dscl . -create "/Users/$role" PrimaryGroupID "$id"
    dscl . -create "/Users/$role" UserShell /usr/bin/false
    dscl . -create "/Users/$role" NFSHomeDirectory /var/empty
    dscl . -create "/Users/$role" RealName "print-agent"
    dscl . -create "/Users/$role" IsHidden 1
    dscl . -create "/Users/$role" Password '*'
    say "created the role account $role ($id)"
  fi
  role_uid=$(dscl . -read "/Users/$role" UniqueID | awk '{print $2}')
  role_gid=$(dscl . -read "/Users/$role" PrimaryGroupID | awk '{print $2}')
}

# A folder of the role account's, inside a folder only root can change.
role_folder() {
  if [ ! -e "$1" ] && [ ! -L "$1" ]; then
    install -d -o "$role_uid" -g "$role_gid" -m 700 "$1"
  fi
  if [ ! -d "$1" ] || [ -L "$1" ]; then die "$1 is not a folder"; fi
}

write_daemon_plist() {
  local tmp
  tmp=$(mktemp "$daemons_dir/.$label.XXXXXX")
  cat >"$tmp" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>$label</string>
    <key>ProgramArguments</key>
    <array>
        <string>$prefix/bin/print-agent</string>
        <string>-config</string>
        <string>$support/config.toml</string>
    </array>
    <key>UserName</key>
    <string>$role</string>
    <key>GroupName</key>
    <string>$role</string>
    <key>WorkingDirectory</key>
    <string>$support</string>
    <key>EnvironmentVariables</key>
    <dict>
        <key>PATH</key>
        <string>/usr/bin:/bin:/usr/sbin:/sbin:/Applications/LibreOffice.app/Contents/MacOS</string>
    </dict>
    <key>RunAtLoad</key>
    <true/>
    <key>KeepAlive</key>
    <true/>
    <key>ExitTimeOut</key>
    <integer>30</integer>
</dict>
</plist>
EOF
  chmod 644 "$tmp"
  mv -f "$tmp" "$daemon_plist"
}

deploy_system() {
  role_account
  root_folder "$support"
  root_folder "$logs"
  if [ -n "$setup" ]; then
    # Root writes only where root alone can: a fresh folder inside $support, then renamed into
    # place. The agent reads everything through its group; the key belongs to it alone.
    local new
    new=$(mktemp -d "$support/.setup.XXXXXX")
    cp "$setup/config.toml" "$new/config.toml"
    if [ -d "$setup/certs" ]; then cp -R "$setup/certs" "$new/certs"; fi
    if [ -n "$(find "$new" ! -type f ! -type d)" ]; then
      rm -rf "$new"
      die "$setup/certs holds something other than files and folders (a link?)"
    fi
    find "$new" -exec chown "0:$role_gid" {} +
    find "$new" -type d -exec chmod 750 {} +
    find "$new" -type f -exec chmod 640 {} +
    find "$new" -type f -name '*key*' -exec chown "$role_uid" {} + -exec chmod 400 {} +
    chmod 750 "$new"
    rm -rf "$support/certs.old"
    if [ -d "$support/certs" ]; then mv "$support/certs" "$support/certs.old"; fi
    if [ -d "$new/certs" ]; then mv "$new/certs" "$support/certs"; fi
    mv -f "$new/config.toml" "$support/config.toml"
    rm -rf "$new" "$support/certs.old"
    say "configuration in $support"
  fi
  [ -f "$support/config.toml" ] || die "no configuration in $support: give a set-up folder"
  if ! grep -q "^[[:space:]]*log_file[[:space:]]*=[[:space:]]*\"$logs/print-agent.log\"" "$support/config.toml"; then
    echo "deploy: note: the agent can write its log only to $logs/print-agent.log (logging.log_file)" >&2
  fi
  for d in spool received status; do role_folder "$support/$d"; done
  if [ ! -e "$logs/print-agent.log" ] && [ ! -L "$logs/print-agent.log" ]; then
    install -o "$role_uid" -g "$role_gid" -m 640 /dev/null "$logs/print-agent.log"
  fi
  if [ -d "$newsyslog_dir" ]; then
    printf '%s\n' \
      "# print-agent's system-wide log, written by $role (deploy.sh writes this file)." \
      "# logfilename  [owner:group]  mode  count  size  when  flags" \
      "$logs/print-agent.log  $role:$role  640  5  1024  *  JN" >"$newsyslog_dir/print-agent.conf"
  fi
  write_daemon_plist
  launchctl bootout "system/$label" 2>/dev/null || true
  launchctl bootstrap system "$daemon_plist"
  launchctl enable "system/$label"
  say "system-wide agent started as $role"
  local name home
  while read -r name home; do
    if [ -f "$home/Library/LaunchAgents/$label.plist" ]; then
      echo "deploy: $name also has a per-user agent, with the same certificate name; remove it: undeploy.sh --user $name --keep-programs" >&2
    fi
  done < <(dscl . -list /Users NFSHomeDirectory)
}

# 2b. One user's launch agent.
deploy_user() {
  local uid home dest
  uid=$(id -u "$user") || die "no user $user"
  home=$(home_of "$user")
  if [ -z "$home" ] || [ ! -d "$home" ]; then die "no home folder for $user"; fi
  dest=$home/print-agent
  if [ -n "$setup" ] && [ "$setup" != "$(cd "$dest" 2>/dev/null && pwd -P)" ]; then
    # Root only reads the set-up folder; the user's own process writes the copy, so a link the
    # user planted gives it nothing it did not have. The folder and the keys: the user's alone.
    tar -C "$setup" -cf - . | sudo -u "$user" -H /bin/sh -c '
      umask 077
      mkdir -p "$1" && tar -C "$1" -xf - && chmod 700 "$1" &&
        if [ -d "$1/certs" ]; then
          chmod 700 "$1/certs" && find "$1/certs" -type f -name "*key*" -exec chmod 600 {} +
        fi' sh "$dest" || die "copying the set-up to $dest as $user failed"
    say "configuration in $dest"
  fi
  launchctl asuser "$uid" sudo -u "$user" -H \
    "$prefix/bin/print-agent" -install -config "$dest/config.toml"
  say "launch agent installed for $user"
}

# 3. An upgrade: every agent already installed starts again on the new programs.
restart_all() {
  local name home uid
  if [ -f "$daemon_plist" ]; then
    launchctl kickstart -k "system/$label" || launchctl bootstrap system "$daemon_plist" ||
      echo "deploy: starting the system-wide agent failed" >&2
    say "restarted the system-wide agent"
  fi
  while read -r name home; do
    [ -f "$home/Library/LaunchAgents/$label.plist" ] || continue
    uid=$(id -u "$name" 2>/dev/null) || continue
    # Only a logged-in user's agent runs; the others start the new programs at their next login.
    if launchctl print "gui/$uid/$label" >/dev/null 2>&1; then
      launchctl kickstart -k "gui/$uid/$label" || echo "deploy: restarting $name's agent failed" >&2
      say "restarted $name's agent"
    else
      say "$name's agent starts at $name's next login"
    fi
  done < <(dscl . -list /Users NFSHomeDirectory)
}

if [ "$system" = yes ]; then
  deploy_system
  exit 0
fi
if [ -z "$setup" ] && [ -z "$user" ]; then
  restart_all
  exit 0
fi
[ -n "$user" ] || user=$(stat -f %Su /dev/console 2>/dev/null || true)
case $user in
"" | root | loginwindow | _mbsetupuser)
  echo "deploy: no user is logged in; run this again after login to set up the agent" >&2
  exit 75
  ;;
esac
deploy_user
