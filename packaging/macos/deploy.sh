#!/bin/bash
# Installs or upgrades print-agent on a Mac, as an MDM runs scripts: as root.
#
#   deploy.sh [--system] [--user NAME] [--prefix DIR] [--uid ID] [SETUP_DIR]
#   deploy.sh SETUP_DIR [USER]                       (the older form; still accepted)
#
# Run from the release folder this script sits in (share/doc/print-agent/macos/ of the unpacked
# universal tarball). It installs the programs, man pages and documents into the prefix, takes
# the quarantine attribute off them, and then:
#
#   --system   sets up the system-wide agent, recommended for fleets: a LaunchDaemon that runs the
#              agent as the hidden role account _printagent (created when missing, with the id
#              --uid or else the highest free one below 500, and its home in the folder below),
#              configuration and certificates in /Library/Application Support/print-agent
#              (root's; the key readable by the role account alone), the log in
#              /Library/Logs/print-agent (the role account's folder), rotated by newsyslog. It
#              prints with nobody logged in, and no user can read the key or stop the agent.
#   otherwise  sets up the per-user launch agent of USER (--user, default: the user logged in at
#              the console): SETUP_DIR is copied to ~USER/print-agent by a process running as
#              USER, and `print-agent -install` runs as USER in USER's login session. With nobody
#              logged in, the programs are installed and the script ends with status 75: run it
#              again after login.
#
# Each configuration it installs gets server.prompt_stop = true unless it sets the key, so that
# a stop from launchd ends the agent at once, and storage.resume_print_jobs = true unless it sets
# that key, so that a restart (an upgrade) drops no print job that is still waiting.
#
# SETUP_DIR, which the administrator prepares, holds config.toml and, when the certificates
# change, certs/ (the workstation's certificate, its key and the server's CA); without certs/ the
# installed ones stay. It must belong to root or to whoever runs the script (in per-user mode
# also to USER), hold no symbolic link and no file with a second name (a hard link), and its keys
# must be readable by their owner alone (stage it 700, its keys 600). Staged at
# /Library/Application Support/print-agent/setup, it is removed once the agent is set up from
# it. In per-user mode a set-up folder that holds anything of USER's is read by USER's own
# process, never by root. Without SETUP_DIR the script upgrades: it replaces
# the programs and brings every installed agent (the daemon, and each logged-in user's) onto
# them, keeping their configuration and certificates. An agent restarts only when its program,
# its configuration, its certificates or its launchd job changed: running the script again
# changes nothing.
#
# The prefix: --prefix, else the environment's PREFIX, else the one recorded by an earlier run,
# else /usr/local where it and its folders are root's alone, else /opt/print-agent (on Intel
# Macs, Homebrew makes /usr/local/bin a user's folder). A recorded prefix that is no longer
# root's alone is left for /opt/print-agent: the programs, the agents' launchd jobs and the
# record move there, and the script says so.
#
# As the script of an MDM that passes the target volume, computer and user names first (Jamf:
# $1 to $3), it takes its options from $4 on, one option or value each. The user name counts
# only for a per-user set-up from a set-up folder (an upgrade never turns into one), and only
# while that user is logged in at the console: otherwise the script installs the programs, says
# so and ends with status 75, as with nobody logged in.
#
# Environment (for tests and unusual layouts): PREFIX, NEWSYSLOG_DIR (/etc/newsyslog.d),
# DAEMONS_DIR (/Library/LaunchDaemons), SUPPORT_DIR (/Library/Application Support/print-agent),
# LOGS_DIR (/Library/Logs/print-agent), FALLBACK_PREFIX (/opt/print-agent).
set -euo pipefail

usage() {
  echo "usage: $0 [--system] [--user NAME] [--prefix DIR] [--uid ID] [SETUP_DIR]" >&2
  exit 2
}
die() {
  echo "deploy: $*" >&2
  exit 1
}
say() { echo "deploy: $*"; }

here=$(cd "$(dirname "$0")" && pwd -P)
# shellcheck source=common.sh source-path=SCRIPTDIR disable=SC1091
. "$here/common.sh"

# An MDM's fixed arguments: target volume, computer name, user name; then the options, one each.
mdm_user=""
if [ $# -ge 3 ] && [ "$1" = / ]; then
  mdm_user=$3
  shift 3
  args=()
  for a; do [ -z "$a" ] || args+=("$a"); done
  set -- ${args[@]+"${args[@]}"}
fi

system=no nobody=no user="" setup="" positional=0 prefix=${PREFIX:-} role_id=""
while [ $# -gt 0 ]; do
  case $1 in
  --system) system=yes ;;
  --user | --prefix | --uid)
    [ $# -ge 2 ] || usage
    case $1 in
    --user) user=$2 ;;
    --prefix) prefix=$2 ;;
    --uid) role_id=$2 ;;
    esac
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
case $role_id in
"" | [1-9] | [1-9][0-9] | [1-4][0-9][0-9]) ;;
*) die "--uid takes an id below 500 (hidden from the login window): $role_id" ;;
esac
# The MDM's user stands for the per-user set-up of a set-up folder, and for nothing else, and
# only while that user is at the console: no launch agent can start for a user who is not.
absent=""
if [ "$system" = no ] && [ -n "$setup" ] && [ -z "$user" ] && [ -n "$mdm_user" ]; then
  if [ "$mdm_user" = "$(stat -f %Su /dev/console 2>/dev/null || true)" ]; then
    user=$mdm_user
  else
    absent=$mdm_user
  fi
fi

[ "$(id -u)" -eq 0 ] || die "run as root (as an MDM does), e.g. sudo $0"
if [ -n "$setup" ]; then
  setup=$(cd "$setup" 2>/dev/null && pwd -P) || die "no set-up folder $setup"
fi
# The user of a per-user set-up: given, else the one at the console (none: nobody logged in).
if [ -n "$absent" ]; then
  nobody=yes
elif [ "$system" = no ] && { [ -n "$setup" ] || [ -n "$user" ]; }; then
  [ -n "$user" ] || user=$(stat -f %Su /dev/console 2>/dev/null || true)
  case $user in
  "" | root | loginwindow | _mbsetupuser) user="" nobody=yes ;;
  esac
fi

release=$(cd "$here/../../../.." && pwd -P)
[ -x "$release/bin/print-agent" ] || die "no bin/print-agent in $release: run the copy inside the release"
umask 022

# Sets owner (a uid) and writable (yes: group or others may write) for a file, in one stat.
owner_and_mode() {
  local both
  both=$(stat -f '%u %Lp' "$1")
  owner=${both%% *}
  case ${both#* } in
  *[2367]? | *[2367]) writable=yes ;;
  *) writable=no ;;
  esac
}

# A folder that only root may change, made (with its missing parents) when absent.
root_folder() {
  local d=$1
  if [ ! -e "$d" ] && [ ! -L "$d" ]; then
    mkdir -p "$d"
    chmod "${2:-755}" "$d"
  fi
  if [ ! -d "$d" ] || [ -L "$d" ]; then die "$d is not a folder"; fi
  owner_and_mode "$d"
  [ "$owner" = 0 ] || die "$d does not belong to root (root writes only into folders no one else can change)"
  [ "$writable" = no ] || die "$d is writable by others than root"
}

# Sets unsafe to why root may not install into PREFIX, or to nothing: PREFIX (or, while it is
# missing, the folder it will be made in) and every folder above it, and those of its folders
# that the release fills and that exist already, must be root's alone.
share_folders() { (cd "$release/share" && find . -type d | sed 's|^\./\{0,1\}||'); }
check_prefix() {
  local d=$1
  while [ ! -e "$d" ] && [ ! -L "$d" ]; do
    d=${d%/*}
    d=${d:-/}
  done
  root_path "$d" || return 0
  while IFS= read -r d; do
    d=$1/$d
    if [ -e "$d" ] || [ -L "$d" ]; then
      if [ -L "$d" ] || [ ! -d "$d" ]; then
        unsafe="$d is not a folder"
        return 0
      fi
      owner_and_mode "$d"
      if [ "$owner" != 0 ]; then
        unsafe="$d does not belong to root"
        return 0
      fi
      if [ "$writable" = yes ]; then
        unsafe="$d is writable by others than root"
        return 0
      fi
    fi
  done < <(echo bin && share_folders | sed 's|^|share/|')
}

# The prefix: given, else recorded, else /usr/local where root alone can change it.
if [ -n "$prefix" ]; then
  recorded=no
else
  prefix=$(recorded prefix)
  recorded=yes
fi
if [ -z "$prefix" ]; then
  check_prefix /usr/local
  if [ -z "$unsafe" ]; then prefix=/usr/local; else prefix=$fallback_prefix; fi
fi
case $prefix in
/*) ;;
*) die "the prefix must be an absolute path: $prefix" ;;
esac
check_prefix "$prefix"
# A recorded prefix that someone else can change now (Homebrew took /usr/local, say): the
# programs go to the fallback prefix, and the agents and the record move with them.
if [ -n "$unsafe" ] && [ "$recorded" = yes ] && [ "$prefix" != "$fallback_prefix" ]; then
  say "$unsafe: root no longer installs into or runs from $prefix; moving print-agent to $fallback_prefix (the old programs in $prefix are left where they are)"
  prefix=$fallback_prefix
  check_prefix "$prefix"
fi
[ -z "$unsafe" ] || die "$unsafe (root writes only into folders no one else can change)"

# A set-up folder is trusted only when the people who could change it are trusted: it, and all
# it holds, must belong to root, to whoever runs the script (through sudo), or to OWNER (the
# user of a per-user set-up); a symbolic link anywhere in it, or a file with a second name (a
# hard link), would make root read another file. Its keys must be their owner's alone: the
# bootstrap key of a fleet is the same on every Mac.
check_setup() { # check_setup [OWNER]
  local ok="! -user 0" stranger
  [ -z "${SUDO_UID:-}" ] || ok="$ok ! -user $SUDO_UID"
  [ -z "${1:-}" ] || ok="$ok ! -user $(id -u "$1")"
  # shellcheck disable=SC2086 # the tests, one word each
  stranger=$(find "$setup" $ok -print | head -n 1)
  [ -z "$stranger" ] || die "$stranger belongs to $(stat -f %Su "$stranger"): a set-up folder must be root's or yours"
  [ -z "$(find "$setup" -type l)" ] || die "$setup holds a symbolic link: $(find "$setup" -type l | head -n 1)"
  [ -z "$(find "$setup" ! -type f ! -type d)" ] || die "$setup holds something other than files and folders"
  stranger=$(find "$setup" -type f -links +1 -print | head -n 1)
  [ -z "$stranger" ] || die "$stranger has more than one link: a set-up folder holds its own files, not other names of files elsewhere"
  stranger=$(find "$setup" -type f -name '*key*' \( -perm -040 -o -perm -004 \) -print | head -n 1)
  [ -z "$stranger" ] || die "$stranger can be read by others than its owner: stage the set-up folder with mode 700 and its keys with mode 600 (chmod 700 $setup $setup/certs; chmod 600 $setup/certs/*key*)"
  [ -f "$setup/config.toml" ] || die "$setup/config.toml is missing"
}
# Checked before anything is written; a per-user set-up from the user's own folder (run from
# the installed copy, say) copies nothing.
own_folder=no
if [ -n "$setup" ]; then
  if [ "$system" = no ] && [ -n "$user" ] &&
    [ "$setup" = "$(cd "$(home_of "$user")/print-agent" 2>/dev/null && pwd -P)" ]; then
    own_folder=yes
  elif [ "$system" = no ]; then
    check_setup "$user"
  else
    check_setup
  fi
fi

# 1. Programs and documents. Every folder root writes into is checked before anything is
# written, and each file is replaced by a rename (so a running agent keeps its own file, and a
# link in the way is replaced, never followed); files that did not change are left alone.
agent_changed=no
put_file() { # put_file SOURCE DEST MODE
  if [ -f "$2" ] && [ ! -L "$2" ] && cmp -s "$1" "$2"; then return 0; fi
  install -m "$3" "$1" "${2%/*}/.${2##*/}.new"
  mv -f "${2%/*}/.${2##*/}.new" "$2"
  [ "$2" != "$prefix/bin/print-agent" ] || agent_changed=yes
}
if [ "$release" != "$(cd "$prefix" 2>/dev/null && pwd -P)" ]; then
  root_folder "$prefix"
  root_folder "$prefix/bin"
  root_folder "$prefix/share"
  for program in "$release"/bin/*; do
    put_file "$program" "$prefix/bin/${program##*/}" 755
  done
  while IFS= read -r d; do
    [ -z "$d" ] || root_folder "$prefix/share/$d"
  done < <(share_folders)
  while IFS= read -r f; do
    if [ -x "$release/share/$f" ]; then mode=755; else mode=644; fi
    put_file "$release/share/$f" "$prefix/share/$f" "$mode"
  done < <(cd "$release/share" && find . -type f | sed 's|^\./||')
fi
if command -v xattr >/dev/null; then
  xattr -dr com.apple.quarantine "$prefix/bin/print-agent" "$prefix/bin/print-agent-doctor" 2>/dev/null || true
fi
say "programs in $prefix/bin"

# The prefix, noted for the scripts that run later without being told, with the version of the
# programs there (the release's, from its folder's name; run from the installed copy, the one
# noted before).
root_folder "$support"
version=""
if [ "$release" = "$(cd "$prefix" 2>/dev/null && pwd -P)" ]; then
  version=$(recorded version)
else
  case ${release##*/} in
  print-agent-*-macos-universal)
    version=${release##*/print-agent-}
    version=${version%-macos-universal}
    ;;
  esac
fi
{
  printf 'prefix=%s\n' "$prefix"
  [ -z "$version" ] || printf 'version=%s\n' "$version"
} >"$record.new"
if cmp -s "$record.new" "$record"; then rm -f "$record.new"; else mv -f "$record.new" "$record"; fi

# Entries this script wrote in earlier versions rotated logs inside users' homes as root.
for old in "$newsyslog_dir"/print-agent-*.conf; do
  [ -e "$old" ] || continue
  rm -f "$old"
  say "removed $old (root no longer rotates files in a user's folder)"
done

# 2a. The system-wide agent.
role_account() {
  local id taken name
  if ! dscl . -read "/Users/$role" UniqueID >/dev/null 2>&1; then
    taken=$( (dscl . -list /Users UniqueID; dscl . -list /Groups PrimaryGroupID) | awk '{print $2}')
    if [ -n "$role_id" ]; then
      # Given by the administrator, the same on every Mac; on this one it must be free.
      id=$role_id
      if printf '%s\n' "$taken" | grep -qx "$id"; then
        name=$( (dscl . -list /Users UniqueID; dscl . -list /Groups PrimaryGroupID) | awk -v id="$id" '$2 == id {print $1; exit}')
        die "the id $id is held by $name; give another with --uid"
      fi
    else
      # The highest id below 500 (hidden from the login window) that no user or group holds:
      # macOS gives its own role accounts ids from 200 up.
      id=499
      while printf '%s\n' "$taken" | grep -qx "$id"; do id=$((id - 1)); done
      [ "$id" -ge 300 ] || die "no free id between 300 and 499 for $role; give one with --uid"
    fi
    dscl . -create "/Groups/$role" PrimaryGroupID "$id"
    dscl . -create "/Groups/$role" RealName "print-agent"
    dscl . -create "/Users/$role" UniqueID "$id"
    dscl . -create "/Users/$role" PrimaryGroupID "$id"
    dscl . -create "/Users/$role" UserShell /usr/bin/false
    dscl . -create "/Users/$role" RealName "print-agent"
    dscl . -create "/Users/$role" IsHidden 1
    dscl . -create "/Users/$role" Password '*'
    say "created the role account $role ($id)"
  fi
  role_uid=$(dscl . -read "/Users/$role" UniqueID | awk '{print $2}')
  role_gid=$(dscl . -read "/Users/$role" PrimaryGroupID | awk '{print $2}')
  if [ -n "$role_id" ] && [ "$role_id" != "$role_uid" ]; then
    echo "deploy: note: $role keeps its id $role_uid (not $role_id): files it owns would lose their owner" >&2
  fi
  # A home of its own (LibreOffice keeps its profile there; it cannot convert without one).
  if [ "$(home_of "$role")" != "$support/home" ]; then
    dscl . -create "/Users/$role" NFSHomeDirectory "$support/home"
  fi
}

# A folder of the role account's, inside a folder only root can change.
role_folder() { # role_folder DIR [MODE]
  if [ ! -e "$1" ] && [ ! -L "$1" ]; then
    install -d -o "$role_uid" -g "$role_gid" -m "${2:-700}" "$1"
  fi
  if [ ! -d "$1" ] || [ -L "$1" ]; then die "$1 is not a folder"; fi
  if [ "$(stat -f %u "$1")" != "$role_uid" ]; then chown "$role_uid:$role_gid" "$1"; fi
}

# The configuration as the daemon needs it: its log in $logs unless it names another file.
with_log_file() { # with_log_file FILE
  awk -v line="log_file = \"$logs/print-agent.log\"" '
    /^[[:space:]]*\[/ {
      if (in_log && !done) { print line; done = 1 }
      in_log = $0 ~ /^[[:space:]]*\[logging\][[:space:]]*(#.*)?$/
    }
    in_log && /^[[:space:]]*log_file[[:space:]]*=[[:space:]]*""[[:space:]]*(#.*)?$/ { print line; done = 1; next }
    in_log && /^[[:space:]]*log_file[[:space:]]*=/ { done = 1 }
    { print }
    END { if (!done) { if (!in_log) print "\n[logging]"; print line } }' "$1" >"$1.new"
  mv -f "$1.new" "$1"
}

# Keys set to true in every configuration the script installs, where the configuration does not
# set them: server.prompt_stop, so that a stop from launchd ends the connection at once rather
# than at the server's next frame (up to 90 s later, past launchd's ExitTimeOut), and
# storage.resume_print_jobs, so that the jobs still waiting when an upgrade restarts the agent
# are printed after the restart. A value the configuration sets, true or false, stays. The key
# goes first into its table; a missing table is added at the end, unless the file defines it some
# other way (dotted keys, an inline table), and then the file keeps it as it is. Run as:
# awk "$keys_awk" FILE FILE.
# shellcheck disable=SC2016 # an awk program: its $0 is awk's
keys_awk='
  BEGIN { n = split("server prompt_stop storage resume_print_jobs", w, " ")
    for (i = 1; i < n; i += 2) { table[++tables] = w[i]; key[tables] = w[i + 1] } }
  function header(l) { return l ~ /^[[:space:]]*\[/ }
  function name(l) {  # the name of a [table] header, lower case; "-" for any other header
    l = tolower(l)
    if (l !~ /^[[:space:]]*\[[[:space:]]*[a-z0-9_-]+[[:space:]]*\][[:space:]]*(#.*)?$/) return "-"
    sub(/^[[:space:]]*\[[[:space:]]*/, "", l); sub(/[[:space:]]*\].*/, "", l); return l
  }
  function sets(l, k) { return tolower(l) ~ ("^[[:space:]]*[\"\047]?" k "[\"\047]?[[:space:]]*=") }
  NR == FNR {
    if (header($0)) { current = name($0); seen[current] = 1; next }
    for (t = 1; t <= tables; t++) {
      if (current == table[t] && sets($0, key[t])) has[t] = 1
      if (current == "" && tolower($0) ~ ("^[[:space:]]*" table[t] "[[:space:]]*[.=]")) elsewhere[t] = 1
    }
    next
  }
  { print }
  header($0) {
    for (t = 1; t <= tables; t++)
      if (name($0) == table[t] && !has[t] && !done[t]) { print key[t] " = true"; done[t] = 1 }
  }
  END {
    for (t = 1; t <= tables; t++)
      if (!seen[table[t]] && !elsewhere[t]) print "\n[" table[t] "]\n" key[t] " = true"
  }'

with_keys() { # with_keys FILE
  awk "$keys_awk" "$1" "$1" >"$1.new"
  mv -f "$1.new" "$1"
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
        <key>HOME</key>
        <string>$support/home</string>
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
  if cmp -s "$tmp" "$daemon_plist"; then
    rm -f "$tmp"
    return 1
  fi
  mv -f "$tmp" "$daemon_plist"
}

deploy_system() {
  local config_changed=no plist_changed=no new
  role_account
  root_folder "$support"
  if [ -n "$setup" ]; then
    # Root writes only where root alone can: a fresh folder inside $support, then renamed into
    # place. The agent reads everything through its group; the key belongs to it alone.
    new=$(mktemp -d "$support/.setup.XXXXXX")
    cp "$setup/config.toml" "$new/config.toml"
    with_log_file "$new/config.toml"
    with_keys "$new/config.toml"
    if [ -d "$setup/certs" ]; then cp -R "$setup/certs" "$new/certs"; fi
    find "$new" -exec chown "0:$role_gid" {} +
    find "$new" -type d -exec chmod 750 {} +
    find "$new" -type f -exec chmod 640 {} +
    find "$new" -type f -name '*key*' -exec chown "$role_uid" {} + -exec chmod 400 {} +
    chmod 750 "$new"
    if ! cmp -s "$new/config.toml" "$support/config.toml"; then
      mv -f "$new/config.toml" "$support/config.toml"
      config_changed=yes
    fi
    # Without certs/ in the set-up folder, the installed certificates stay.
    if [ -d "$new/certs" ] && ! diff -r "$new/certs" "$support/certs" >/dev/null 2>&1; then
      rm -rf "$support/certs.old"
      if [ -d "$support/certs" ]; then mv "$support/certs" "$support/certs.old"; fi
      mv "$new/certs" "$support/certs"
      rm -rf "$support/certs.old"
      config_changed=yes
    fi
    rm -rf "$new"
    if [ "$config_changed" = yes ]; then
      say "configuration in $support"
    else
      say "configuration in $support unchanged"
    fi
  fi
  [ -f "$support/config.toml" ] || die "no configuration in $support: give a set-up folder"
  if ! grep -q "^[[:space:]]*log_file[[:space:]]*=[[:space:]]*\"$logs/print-agent.log\"" "$support/config.toml"; then
    echo "deploy: note: the agent writes its log to the file its configuration names, not to $logs/print-agent.log (logging.log_file)" >&2
  fi
  for d in spool received status home; do role_folder "$support/$d"; done
  # The log folder is the role account's, so that the agent makes its log again when the file
  # is gone; root writes nothing in it.
  [ -d "${logs%/*}" ] || mkdir -p "${logs%/*}"
  role_folder "$logs" 755
  if [ -d "$newsyslog_dir" ]; then
    printf '%s\n' \
      "# print-agent's system-wide log, written by $role (deploy.sh writes this file)." \
      "# logfilename  [owner:group]  mode  count  size  when  flags" \
      "$logs/print-agent.log  $role:$role  640  5  1024  *  JN" >"$newsyslog_dir/.print-agent.conf.new"
    if cmp -s "$newsyslog_dir/.print-agent.conf.new" "$newsyslog_dir/print-agent.conf"; then
      rm -f "$newsyslog_dir/.print-agent.conf.new"
    else
      mv -f "$newsyslog_dir/.print-agent.conf.new" "$newsyslog_dir/print-agent.conf"
    fi
  fi
  if write_daemon_plist; then plist_changed=yes; fi

  # A label that was ever disabled cannot be bootstrapped: enable it first.
  launchctl enable "system/$label"
  if launchctl print "system/$label" >/dev/null 2>&1; then
    if [ "$plist_changed" = yes ]; then
      stop_job "system/$label"
      retry_bootstrap launchctl bootstrap system "$daemon_plist" || die "starting the system-wide agent failed"
      say "system-wide agent started again as $role"
    elif [ "$agent_changed" = yes ] || [ "$config_changed" = yes ]; then
      launchctl kickstart -k "system/$label" || die "restarting the system-wide agent failed"
      say "restarted the system-wide agent"
    else
      say "the system-wide agent runs already; nothing changed"
    fi
  else
    retry_bootstrap launchctl bootstrap system "$daemon_plist" || die "starting the system-wide agent failed"
    say "system-wide agent started as $role"
  fi
  each_user warn_user_agent
}

warn_user_agent() { # NAME HOME
  if [ -f "$2/Library/LaunchAgents/$label.plist" ]; then
    echo "deploy: $1 also has a per-user agent, with the same certificate name; remove it: undeploy.sh --user $1 --keep-programs" >&2
  fi
}

# 2b. One user's launch agent.
deploy_user() { # NAME
  local user=$1 uid home dest plist status=0 changed=no reader
  uid=$(id -u "$user") || die "no user $user"
  home=$(home_of "$user")
  if [ -z "$home" ] || [ ! -d "$home" ]; then die "no home folder for $user"; fi
  dest=$home/print-agent
  plist=$home/Library/LaunchAgents/$label.plist
  if [ -n "$setup" ] && [ "$own_folder" = no ]; then
    # The user's own process writes the copy, so a link the user planted gives it nothing it did
    # not have. A set-up folder with anything of the user's in it is read by the user's process
    # too; any other is read by root from inside it, after a second look there (no folder above
    # it can be swapped for another then). The folder and the keys: the user's alone. The copy
    # unpacks into a new folder first and says (status 3) when every file is there already.
    # shellcheck disable=SC2016 # expanded by the inner shell, from its arguments
    if [ -n "$(find "$setup" -user "$uid" -print | head -n 1)" ]; then
      reader=(sudo -u "$user" -H /bin/sh -c 'cd "$1" && exec tar -cf - .' sh "$setup")
    else
      reader=(/bin/sh -c 'cd "$1" && [ -z "$(find . -user "$2" -o -type f -links +1 | head -n 1)" ] &&
        exec tar -cf - .' sh "$setup" "$uid")
    fi
    # shellcheck disable=SC2016 # expanded by the inner shell, from its arguments
    "${reader[@]}" | sudo -u "$user" -H /bin/sh -c '
      umask 077
      mkdir -p "$1" && chmod 700 "$1" || exit 1
      new=$(mktemp -d "$1/.setup.XXXXXX") || exit 1
      tar -C "$new" -xf - || { rm -rf "$new"; exit 1; }
      if [ -f "$new/config.toml" ]; then
        awk "$2" "$new/config.toml" "$new/config.toml" >"$new/.config.toml.new" &&
          mv -f "$new/.config.toml.new" "$new/config.toml" || { rm -rf "$new"; exit 1; }
      fi
      if (cd "$new" && find . -type f) | while IFS= read -r f; do
        [ -f "$1/$f" ] && [ ! -L "$1/$f" ] && cmp -s "$new/$f" "$1/$f" || exit 1
      done; then
        rm -rf "$new"
        exit 3
      fi
      (cd "$new" && tar -cf - .) | tar -C "$1" -xf - || { rm -rf "$new"; exit 1; }
      rm -rf "$new"
      if [ -d "$1/certs" ]; then
        chmod 700 "$1/certs" && find "$1/certs" -type f -name "*key*" -exec chmod 600 {} +
      fi' sh "$dest" "$keys_awk" || status=$?
    case $status in
    0) changed=yes && say "configuration in $dest" ;;
    3) say "configuration in $dest unchanged" ;;
    *) die "copying the set-up to $dest as $user failed" ;;
    esac
  fi
  # An agent that runs this installation's program on this configuration only restarts, and
  # only when one of them changed. The user's files are read by the user's own process.
  if launchctl print "gui/$uid/$label" >/dev/null 2>&1 &&
    sudo -u "$user" -H grep -qF "<string>$prefix/bin/print-agent</string>" "$plist" 2>/dev/null &&
    sudo -u "$user" -H grep -qF "<string>$dest/config.toml</string>" "$plist" 2>/dev/null; then
    if [ "$changed" = yes ] || [ "$agent_changed" = yes ]; then
      launchctl kickstart -k "gui/$uid/$label" || die "restarting $user's agent failed"
      say "restarted $user's agent"
    else
      say "$user's agent runs already; nothing changed"
    fi
    return 0
  fi
  stop_job "gui/$uid/$label"
  launchctl enable "gui/$uid/$label"
  retry_bootstrap launchctl asuser "$uid" sudo -u "$user" -H \
    "$prefix/bin/print-agent" -install -config "$dest/config.toml" ||
    die "installing $user's launch agent failed"
  say "launch agent installed for $user"
}

# 3. An upgrade: every agent already installed runs the new programs.
upgrade_user_agent() { # NAME HOME
  local uid plist=$2/Library/LaunchAgents/$label.plist
  [ -f "$plist" ] || return 0
  uid=$(id -u "$1" 2>/dev/null) || return 0
  # An agent this script set up that runs the program of another prefix (the prefix moved) is
  # set up again on this one, in the user's session, once the user is logged in. The user's
  # file is read by the user's own process.
  if ! sudo -u "$1" -H grep -qF "<string>$prefix/bin/print-agent</string>" "$plist" 2>/dev/null &&
    sudo -u "$1" -H grep -qF "<string>$2/print-agent/config.toml</string>" "$plist" 2>/dev/null; then
    if launchctl print "gui/$uid/$label" >/dev/null 2>&1; then
      (deploy_user "$1") || echo "deploy: moving $1's agent to $prefix failed" >&2
    else
      say "$1's agent moves to $prefix at the first run of this script after $1 logs in"
    fi
    return 0
  fi
  # Only a logged-in user's agent runs; the others start the new programs at their next login.
  if ! launchctl print "gui/$uid/$label" >/dev/null 2>&1; then
    say "$1's agent starts at $1's next login"
  elif [ "$agent_changed" = yes ]; then
    launchctl kickstart -k "gui/$uid/$label" || echo "deploy: restarting $1's agent failed" >&2
    say "restarted $1's agent"
  else
    say "$1's agent runs the installed program already"
  fi
}

# A set-up folder staged in root's folder holds the key of the fleet: once the agent runs on what
# was copied from it, it goes.
remove_staged() {
  [ -n "$setup" ] && [ "$setup" = "$(cd "$support/setup" 2>/dev/null && pwd -P)" ] || return 0
  rm -rf "$support/setup"
  say "removed the set-up folder $support/setup"
}

if [ "$system" = yes ]; then
  deploy_system
  remove_staged
  exit 0
fi
if [ -z "$setup" ] && [ -z "$user" ]; then
  if [ -f "$daemon_plist" ]; then deploy_system; fi
  each_user upgrade_user_agent
  exit 0
fi
if [ -n "$absent" ]; then
  echo "deploy: $absent (the MDM's user) is not logged in at the console; run this again after $absent logs in to set up the agent" >&2
  exit 75
fi
if [ "$nobody" = yes ]; then
  echo "deploy: no user is logged in; run this again after login to set up the agent" >&2
  exit 75
fi
deploy_user "$user"
remove_staged
