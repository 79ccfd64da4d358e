#!/bin/bash
# Extension attribute (Jamf and alike), run as root: the state of this Mac's print-agent,
# "system-wide: running", "user NAME: not running" or "not installed".
# shellcheck disable=SC2034 # the same opening block in each script; not all use every value
label=ro.quelbar.printer
prefix=${PREFIX:-/usr/local}
daemons=${DAEMONS_DIR:-/Library/LaunchDaemons}
support=${SUPPORT_DIR:-/Library/Application Support/print-agent}

# Which agent this Mac has: the system-wide one, else the console user's. Sets mode, domain and
# config; mode stays empty when there is none.
mode="" domain="" config=""
if [ -f "$daemons/$label.plist" ]; then
  mode=system-wide domain=system config=$support/config.toml
else
  user=$(stat -f %Su /dev/console 2>/dev/null || true)
  home=$(dscl . -read "/Users/$user" NFSHomeDirectory 2>/dev/null | sed -n 's/^NFSHomeDirectory: //p')
  if [ -n "$home" ] && [ -f "$home/Library/LaunchAgents/$label.plist" ]; then
    mode="user $user" domain=gui/$(id -u "$user") config=$home/print-agent/config.toml
  fi
fi

if [ -z "$mode" ]; then
  echo "<result>not installed</result>"
  exit 0
fi
state=$(launchctl print "$domain/$label" 2>/dev/null | awk -F" = " '$1 ~ /^[[:space:]]*state$/ {print $2; exit}')
echo "<result>$mode: ${state:-not loaded}</result>"
