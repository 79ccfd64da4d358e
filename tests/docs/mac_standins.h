// Stand-ins for the macOS commands the deployment scripts call, for tests that run those scripts
// as root on Linux. Each records its command line in a calls file (one line each) and then:
//   launchctl  behaves like launchd where the scripts depend on it (kLaunchctl below);
//   sudo       runs its command, under -u USER really as USER (setpriv), with USER's home from
//              USERS_DIR as HOME under -H; /usr/local in its arguments reads as PREFIX;
//   stat       answers `-f %Su /dev/console` with the console user; other -f formats (%u, %Lp,
//              %Su) are asked of GNU stat;
//   dscl       keeps the accounts it creates in a small file; the machine's own accounts read
//              as macOS users whose homes are in USERS_DIR;
//   xattr, brew, systemctl, journalctl: only record.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_util.h"

namespace mac_standins {

// launchctl, as launchd answers where the scripts depend on it. A job is a file in the state
// folder, named DOMAIN_LABEL, holding the property list, the program and its digest when it
// started; each start (bootstrap, kickstart -k) adds "DOMAIN/LABEL PROGRAM DIGEST" to `starts`.
//   bootstrap DOMAIN PLIST  starts the job; fails with 5 while the label is loaded, still ending
//                           or disabled, and with 125 in the domain of a user not logged in;
//   bootout TARGET          unloads the job at once, but it stays "ending" for LAUNCHD_LINGER
//                           seconds (default 0), as a job that takes time to stop;
//   print TARGET            fails (113) unless the job is loaded or still ending;
//   kickstart [-k] TARGET   starts the job again (113 unless loaded);
//   enable/disable TARGET   the label's override; asuser UID CMD... runs CMD.
// TARGET is DOMAIN/LABEL, or DOMAIN PLIST for bootout. The console user's name is in
// ../console-user: gui/UID of anyone else is no domain.
inline constexpr const char* kLaunchctl = R"sh(if [ "$1" = asuser ]; then shift 2; exec "$@"; fi
umask 000  # the state folder is shared with the users' processes
linger=${LAUNCHD_LINGER:-0}
label_of() { sed -n '/<key>Label<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;}' "$1"; }
program_of() { sed -n '/<key>ProgramArguments<\/key>/{n;n;s/.*<string>\(.*\)<\/string>.*/\1/p;}' "$1"; }
target() { dom=${1%/*} label=${1##*/}; job=$state/$(echo "$dom" | tr / _)_$label; }
no_domain() {
  case $dom in
  gui/*) [ "${dom#gui/}" = "$(id -u "$(cat "$state/../console-user")")" ] || return 0 ;;
  esac
  return 1
}
ending() { [ -f "$job.ending" ] && [ "$(date +%s)" -lt "$(cat "$job.ending")" ]; }
start() {  # start PLIST PROGRAM
  local prog=$2 digest=missing
  [ ! -f "$prog" ] || digest=$(cksum <"$prog" | awk '{print $1}')
  printf '%s\n%s\n%s\n' "$1" "$prog" "$digest" >"$job"
  echo "$dom/$label $prog $digest" >>"$state/starts"
}
case $1 in
bootstrap)
  label=$(label_of "$3"); target "$2/$label"
  if no_domain; then echo "Bootstrap failed: 125: Domain does not support specified action" >&2; exit 125; fi
  if [ -f "$job" ] || ending || grep -qx "$dom/$label" "$state/disabled" 2>/dev/null; then
    echo "Bootstrap failed: 5: Input/output error" >&2; exit 5
  fi
  start "$3" "$(program_of "$3")" ;;
bootout)
  if [ $# -ge 3 ]; then target "$2/$(label_of "$3")"; else target "$2"; fi
  [ -f "$job" ] || { echo "Boot-out failed: 3: No such process" >&2; exit 3; }
  sed -n 2p "$job" >"$job.program"; rm -f "$job"; echo $(($(date +%s) + linger)) >"$job.ending" ;;
print)
  target "$2"
  if no_domain || { [ ! -f "$job" ] && ! ending; }; then echo "Could not find service \"$label\" in domain for $dom" >&2; exit 113; fi
  if [ -f "$job" ]; then program=$(sed -n 2p "$job"); else program=$(cat "$job.program"); fi
  echo "$2 = {"; printf '\tstate = running\n\tprogram = %s\n}\n' "$program" ;;
kickstart)
  [ "$2" != -k ] || shift
  target "$2"
  if no_domain || [ ! -f "$job" ]; then echo "Could not find service \"$label\" in domain for $dom" >&2; exit 113; fi
  start "$(sed -n 1p "$job")" "$(sed -n 2p "$job")" ;;
enable)
  { grep -vx "$2" "$state/disabled" 2>/dev/null || true; } >"$state/disabled.new"
  mv -f "$state/disabled.new" "$state/disabled" ;;
disable) echo "$2" >>"$state/disabled" ;;
esac
)sh";

// dscl . -read /Users/NAME KEY | -list /Users KEY | -create /Users/NAME KEY VALUE |
// -delete /Users/NAME, and the same for /Groups. The file $db holds "KIND NAME KEY VALUE" lines;
// the machine's own accounts read as macOS users whose homes are in USERS_DIR. (Shell builtins
// where they do: the scripts under test call dscl often.)
inline constexpr const char* kDscl = R"sh([ "$1" = . ] && shift
op=$1 rec=${2#/} kind=${rec%%/*} name=${rec#*/}
machine() {  # machine [NAME]: the machine's own accounts, as "name id gid home" lines
  local n x id gid rest
  if [ "$kind" = Users ]; then
    while IFS=: read -r n x id gid rest; do echo "$n $id $gid $USERS_DIR/$n"; done < <(getent passwd ${1:-} || true)
  else
    while IFS=: read -r n x id rest; do echo "$n $id $id -"; done < <(getent group ${1:-} || true)
  fi
}
value() {  # value KEY ID GID HOME
  case $1 in UniqueID) echo "$2" ;; PrimaryGroupID) echo "$3" ;; NFSHomeDirectory) echo "$4" ;; esac
}
field() {  # field NAME KEY
  local k n f v id gid home
  while read -r k n f v; do
    if [ "$k" = "$kind" ] && [ "$n" = "$1" ] && [ "$f" = "$2" ]; then echo "$v"; return; fi
  done <"$db"
  while read -r n id gid home; do
    [ "$n" != "$1" ] || value "$2" "$id" "$gid" "$home"
  done < <(machine "$1")
}
keep() {  # keep NAME [KEY]: $db without NAME's KEY (or all of NAME's lines)
  local k n f v
  while read -r k n f v; do
    if [ "$k" = "$kind" ] && [ "$n" = "$1" ] && { [ -z "${2:-}" ] || [ "$f" = "$2" ]; }; then continue; fi
    echo "$k $n $f $v"
  done <"$db" >"$db.new"
  mv "$db.new" "$db"
}
case $op in
-read)
  v=$(field "$name" "$3")
  if [ -z "$v" ]; then echo "<dscl_cmd> DS Error: -14136 (eDSRecordNotFound)" >&2; exit 56; fi
  echo "$3: $v" ;;
-list)
  while read -r n id gid home; do
    v=$(value "$3" "$id" "$gid" "$home"); [ -z "$v" ] || echo "$n $v"
  done < <(machine)
  while read -r k n f v; do
    if [ "$k" = "$kind" ] && [ "$f" = "$3" ]; then echo "$n $v"; fi
  done <"$db" ;;
-create) keep "$name" "$3"; echo "$kind $name $3 $4" >>"$db" ;;
-delete) keep "$name" ;;
*) echo "dscl stand-in: $*" >&2; exit 2 ;;
esac
)sh";

inline void WriteBashScript(const std::string& path, const std::string& body) {
  testing_util::WriteFile(path, "#!/bin/bash\nset -euo pipefail\n" + body, 0755);
}

// Who `stat` says is at the console ("root": nobody is logged in).
inline void SetConsoleUser(const std::string& dir, const std::string& user) {
  testing_util::WriteFile(dir + "/console-user", user + "\n");
}

// Writes the stand-ins into `dir` (made 0755). `calls` is created writable by every user: the
// user's own processes call launchctl too. `console_user` is who `stat` says is at the console.
inline void Install(const std::string& dir, const std::string& calls, const std::string& db,
                    const std::string& console_user) {
  ::mkdir(dir.c_str(), 0755);
  testing_util::WriteFile(calls, "", 0666);
  ::chmod(calls.c_str(), 0666);
  testing_util::WriteFile(db, "", 0644);
  const std::string record = "echo \"${0##*/} $*\" >>'" + calls + "'\n";
  for (const char* tool : {"brew", "xattr", "systemctl", "journalctl"})
    WriteBashScript(dir + "/" + tool, record);
  ::mkdir((dir + "/launchd").c_str(), 0777);
  ::chmod((dir + "/launchd").c_str(), 0777);  // the users' own processes call launchctl too
  testing_util::WriteFile(dir + "/launchd/starts", "", 0666);
  ::chmod((dir + "/launchd/starts").c_str(), 0666);
  WriteBashScript(dir + "/launchctl", record + "state='" + dir + "/launchd'\n" + kLaunchctl);
  WriteBashScript(
      dir + "/sudo",
      record +
          "user=root home=no\n"
          "while [ $# -gt 0 ]; do case $1 in -u) user=$2; shift 2;; -H) home=yes; shift;;"
          " *) break;; esac; done\n"
          "[ $home = no ] || export HOME=\"$USERS_DIR/$user\"\n"
          "args=(); for a; do args+=(\"${a//\\/usr\\/local/${PREFIX:-/usr/local}}\"); done\n"
          "[ \"$user\" = root ] || exec setpriv --reuid=\"$user\" --regid=\"$(id -g \"$user\")\""
          " --clear-groups \"${args[@]}\"\n"
          "exec \"${args[@]}\"\n");
  SetConsoleUser(dir, console_user);
  WriteBashScript(dir + "/stat",
                  "if [ \"$*\" = '-f %Su /dev/console' ]; then cat '" + dir +
                      "/console-user'; exit 0; fi\n"
                      "if [ \"$1\" = -f ]; then f=${2//%Lp/%a}; f=${f//%Su/%U}; shift 2;"
                      " exec /usr/bin/stat -c \"$f\" \"$@\"; fi\n"
                      "exec /usr/bin/stat \"$@\"\n");
  // dscl . -read /Users/NAME KEY | -list /Users KEY | -create /Users/NAME KEY VALUE |
  // -delete /Users/NAME, and the same for /Groups. The file holds "KIND NAME KEY VALUE" lines.
  WriteBashScript(dir + "/dscl", record + "db='" + db + "'\n" + kDscl);
}

}  // namespace mac_standins
