#!/bin/bash
# Extension attribute (Jamf and alike), run as root: the installed print-agent's version, or
# "not installed".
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

version=""
if [ -x "$prefix/bin/print-agent-doctor" ]; then
  version=$("$prefix/bin/print-agent-doctor" -config "${config:-/dev/null}" -no-network 2>&1 |
    sed -n '1s/^print-agent-doctor \([^:]*\):.*/\1/p')
fi
echo "<result>${version:-not installed}</result>"
