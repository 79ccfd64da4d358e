#!/usr/bin/env bash
# Builds print-agent and print-agent-demo-server and runs them together on this machine with the
# sample configuration (config.example.toml). The server creates certificates for both sides,
# accepts the agent and pushes two files to be saved (in build/demo/received) and a one-page PDF
# to be printed in two copies, then the same PDF once more with job options (two-sided,
# monochrome, US Letter, two pages per sheet); then it keeps the connection alive with PINGs.
#
# Printing: on Linux as root the script starts a private cupsd of its own (configuration, spool
# and socket in a temporary folder) with a queue Office_Laser, the sample configuration's default
# printer, whose backend writes every job as build/demo/printed/job-<id>.pdf. With PA_DEMO_QUEUE
# set it prints on that existing CUPS queue instead (on macOS: one of your own printers). When
# neither is possible it says why and only saves.
#
#   scripts/demo.sh                          # runs until Ctrl-C
#   PA_DEMO_SECONDS=15 scripts/demo.sh       # stops by itself after 15 s
#   PA_DEMO_QUEUE=Office scripts/demo.sh     # prints on the CUPS queue "Office"
#   PA_DEMO_ENROL=1 PA_DEMO_SECONDS=15 scripts/demo.sh
#                                            # then shows the enrolment and the doctor's report
#
# Enrolment: the sample configuration's client.pem is a bootstrap certificate. The demo server
# asks an agent on it to renew at once and sends it nothing else; the agent makes its own key,
# keeps the certificate the server issues for it (from a CA separate from the server's own) and
# is back at once on that certificate, where the files come. With PA_DEMO_ENROL=1 the script
# ends by listing those steps and running print-agent-doctor on the configuration.
#
# More settings: PA_DEMO_PORT (default 7443; 0 picks a free port), PA_DEMO_DIR (default
# build/demo), PA_DEMO_BIN (a folder that holds both programs already built: no package
# installation, no build).
#
# When it ends it lists what was saved and printed, with the page count of each printed file and,
# with the private cupsd, the options CUPS handed the printer for each job, and renders the first
# printed page to build/demo/printed/page-1.png. Everything it started
# is stopped, on Ctrl-C as well.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PATH:/usr/sbin:/sbin"

if [ -n "${PA_DEMO_BIN:-}" ]; then
  bin=$(cd "$PA_DEMO_BIN" && pwd)
else
  bash scripts/install-deps.sh
  cmake --preset dev >/dev/null
  cmake --build --preset dev --target print-agent print-agent-demo-server print-agent-doctor
  bin=$PWD/build/dev
fi

demo=${PA_DEMO_DIR:-build/demo}
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
port=${PA_DEMO_PORT:-7443}
printed=$demo/printed
queue=Office_Laser  # system_name of the default printer in config.example.toml
# Each run shows its own results; the certificates are kept and reused.
rm -rf "$demo/received" "$demo/spool" "$printed" "$demo/server.log" "$demo/agent.log"
enrol=${PA_DEMO_ENROL:-}

agent='' server='' viewer='' agent_viewer='' cupsd_pid='' cups_root='' mode=save stopping=''

say() { printf '=== %s\n' "$*"; }

# ---- the private cupsd ----

# Starts cupsd with everything in a temporary folder and adds the queue. On failure it leaves
# the reason in $why and nothing running.
start_cupsd() {
  why=
  if [ "$(uname -s)" != Linux ]; then why="a private cupsd is only set up on Linux"; return 1; fi
  if [ "$(id -u)" != 0 ]; then why="a private cupsd needs root (cupsd runs its filters as user lp)"; return 1; fi
  local cupsd libdir=/usr/lib/cups ppd=lsb/usr/cupsfilters/Generic-PDF_Printer-PDF.ppd d
  cupsd=$(command -v cupsd || true)
  if [ -z "$cupsd" ] || [ ! -d "$libdir/backend" ] || ! command -v lpadmin >/dev/null; then
    why="CUPS is not installed (scripts/install-deps.sh installs it)"; return 1
  fi
  # Filters and backends run as user lp: the folder and every folder above it must be
  # traversable. A per-user TMPDIR (0700, as on macOS) is not, so this stays in /tmp.
  cups_root=$(mktemp -d /tmp/pa-demo-cups.XXXXXX)
  chmod 755 "$cups_root"
  local c=$cups_root
  mkdir -p "$c/etc/ppd" "$c/spool/tmp" "$c/cache" "$c/state" "$c/log" "$c/lib/backend"
  for d in cgi-bin daemon driver filter monitor notifier; do ln -s "$libdir/$d" "$c/lib/$d"; done
  ln -s "$libdir"/backend/* "$c/lib/backend/"
  # Device URI demosave:DIR writes each job to DIR/job-<id>.pdf, and the options CUPS hands the
  # printer to DIR/job-<id>.options. Mode 0700: cupsd runs it as root.
  cat > "$c/lib/backend/demosave" <<'EOF'
#!/bin/sh
[ $# -eq 0 ] && { echo 'direct demosave "Unknown" "Save jobs to a folder"'; exit 0; }
dir=${DEVICE_URI#demosave:}
printf '%s\n' "$5" > "$dir/job-$1.options"
if [ -n "$6" ]; then cat "$6"; else cat; fi > "$dir/job-$1.tmp" && mv "$dir/job-$1.tmp" "$dir/job-$1.pdf"
EOF
  chmod 700 "$c/lib/backend/demosave"
  cat > "$c/etc/cups-files.conf" <<EOF
SystemGroup root
ServerRoot $c/etc
ServerBin $c/lib
RequestRoot $c/spool
TempDir $c/spool/tmp
CacheDir $c/cache
StateDir $c/state
Printcap $c/printcap
AccessLog $c/log/access_log
ErrorLog $c/log/error_log
PageLog $c/log/page_log
EOF
  cat > "$c/etc/cupsd.conf" <<EOF
LogLevel info
Listen $c/cups.sock
Browsing No
WebInterface No
DefaultAuthType None
ErrorPolicy abort-job
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
  "$cupsd" -f -c "$c/etc/cupsd.conf" -s "$c/etc/cups-files.conf" </dev/null >"$c/log/cupsd.out" 2>&1 &
  cupsd_pid=$!
  export CUPS_SERVER=$c/cups.sock
  local i
  for i in $(seq 1 100); do
    LC_ALL=C lpstat -r 2>/dev/null | grep -q 'scheduler is running' && break
    if ! kill -0 "$cupsd_pid" 2>/dev/null || [ "$i" = 100 ]; then
      why="cupsd did not start: $(tail -n 3 "$c/log/cupsd.out" "$c/log/error_log" 2>/dev/null)"
      stop_cupsd; return 1
    fi
    sleep 0.1
  done
  mkdir -p "$printed"
  if ! out=$(lpadmin -p "$queue" -E -v "demosave:$printed" -m "$ppd" 2>&1); then
    why="lpadmin could not add the queue: $out"
    stop_cupsd; return 1
  fi
  # The sample's second printer has a queue too, so that print-agent-doctor finds every one.
  if [ -n "$enrol" ]; then
    lpadmin -p Zebra_ZD420 -E -v "demosave:$printed" -m "$ppd" >/dev/null 2>&1 || true
  fi
}

stop_cupsd() {
  [ -n "$cupsd_pid" ] && stop_pid "$cupsd_pid" TERM
  cupsd_pid=
  unset CUPS_SERVER
  [ -n "$cups_root" ] && rm -rf "$cups_root"
  cups_root=
}

# Sends the signal, waits up to 10 s, then kills.
stop_pid() {
  local pid=$1 sig=$2 i
  kill -"$sig" "$pid" 2>/dev/null || true
  for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# ---- a one-page PDF to print ----

make_pdf() {
  local content objs=() out offsets=() i host
  host=$(uname -n | tr -cd 'A-Za-z0-9._-')
  content="0.15 0.35 0.7 RG 6 w 40 40 515 762 re S
BT /F1 40 Tf 72 700 Td (print-agent demo) Tj ET
BT /F1 16 Tf 72 650 Td (Pushed by print-agent-demo-server over mutual TLS 1.3,) Tj
0 -22 Td (verified by its SHA-256 digest and printed through CUPS.) Tj
0 -44 Td (Printed $(date -u '+%Y-%m-%d %H:%M UTC') on $host.) Tj ET"
  objs+=("<< /Type /Catalog /Pages 2 0 R >>")
  objs+=("<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
  objs+=("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>")
  objs+=("<< /Length ${#content} >>
stream
$content
endstream")
  objs+=("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
  out="%PDF-1.4
"
  for i in "${!objs[@]}"; do
    offsets+=("${#out}")
    out+="$((i + 1)) 0 obj
${objs[$i]}
endobj
"
  done
  local xref=${#out}
  out+="xref
0 $((${#objs[@]} + 1))
0000000000 65535 f 
"
  for i in "${offsets[@]}"; do out+="$(printf '%010d 00000 n ' "$i")
"; done
  out+="trailer
<< /Size $((${#objs[@]} + 1)) /Root 1 0 R >>
startxref
$xref
%%EOF
"
  printf '%s' "$out" > "$1"
}

# ---- the end: stop everything, then show what happened ----

# The road from the bootstrap certificate to the agent's own, from both logs (the server's lines
# start with the time of day, the agent's with the date), then the doctor on the configuration
# while the server still runs (it serves one agent at a time: the agent has stopped).
show_enrolment() {
  say "enrolment: bootstrap certificate, own key, renewed certificate, second connection on it"
  grep -h -e 'agent ".*" connected' -e 'bootstrap certificate: CERT_RENEW_NOW' \
    -e 'CERT_REQUEST [0-9]*: ' "$demo/server.log" 2>/dev/null
  grep -h -e 'certificate renewal' -e 'renewed certificate' "$demo/agent.log" 2>/dev/null
  say "print-agent-doctor -config $demo/config.toml"
  "$bin/print-agent-doctor" -config "$demo/config.toml" || true
}

finish() {
  set +e
  trap '' INT TERM
  # The server asks the agent for job reports: with the private cupsd, let the demo page's job
  # reach its last state and the report reach the server before the agent stops.
  local uuid=
  if [ -f "$demo/server.log" ]; then
    uuid=$(sed -n 's/.*sent demo-page\.pdf (.*), transfer \(.*\)$/\1/p' "$demo/server.log" | tail -n 1)
  fi
  if [ "$mode" = private ] && [ -n "$uuid" ] && [ -n "$agent" ]; then
    for _ in $(seq 1 300); do
      grep -Eq "JOB_STATUS [0-9]+ for transfer $uuid: (completed|canceled|aborted|failed|submitted|unknown)" \
        "$demo/server.log" && break
      sleep 0.1
    done
  fi
  [ -n "$agent" ] && stop_pid "$agent" INT
  [ -n "$enrol" ] && [ -n "$agent" ] && show_enrolment
  if [ "$mode" = private ]; then
    # Let CUPS finish what the agent handed it.
    for _ in $(seq 1 300); do [ -z "$(lpstat -o 2>/dev/null)" ] && break; sleep 0.1; done
  fi
  [ -n "$server" ] && stop_pid "$server" TERM
  [ -n "$viewer" ] && stop_pid "$viewer" TERM
  [ -n "$agent_viewer" ] && stop_pid "$agent_viewer" TERM
  stop_cupsd

  if [ -n "$uuid" ]; then
    say "what the agent reported of demo-page.pdf (transfer $uuid):"
    grep "JOB_STATUS [0-9]* for transfer $uuid:" "$demo/server.log" | sed 's/^[0-9:]* //'
  fi
  say "saved files in $demo/received:"
  ls -l "$demo/received" 2>/dev/null || echo "(none)"
  case $mode in
    private)
      say "printed on queue $queue of the private cupsd, in $printed:"
      local f pages first=
      for f in "$printed"/job-*.pdf; do
        [ -f "$f" ] || continue
        pages=$(pdfinfo "$f" 2>/dev/null | awk '/^Pages:/ {print $2}')
        echo "$f: ${pages:-?} page(s), $(wc -c < "$f" | tr -d ' ') bytes"
        [ -f "${f%.pdf}.options" ] && echo "  options CUPS handed the printer: $(cat "${f%.pdf}.options")"
        first=${first:-$f}
      done
      if [ -z "$first" ]; then
        echo "(nothing)"
      elif pdftoppm -png -r 60 -f 1 -l 1 -singlefile "$first" "$printed/page-1" 2>/dev/null; then
        echo "page 1 of $(basename "$first") rendered to $printed/page-1.png"
      else
        echo "(pdftoppm could not render $first)"
      fi
      ;;
    queue) say "printed on CUPS queue $queue: see lpstat -W all -o $queue" ;;
  esac
}

# ---- run ----

# From here on everything started is stopped however the script ends; a Ctrl-C before the agent
# runs ends the script at once.
trap finish EXIT
trap 'exit 130' INT TERM

# The files the server pushes: two to save, and the PDF to print when there is a printer.
pushes=(-save README.md config.example.toml)
if [ -n "${PA_DEMO_QUEUE:-}" ]; then
  queue=$PA_DEMO_QUEUE
  mode=queue
elif start_cupsd; then
  mode=private
else
  say "not printing: $why; the demo only saves files"
  [ "$(uname -s)" = Darwin ] && say "to print, name one of your CUPS queues: PA_DEMO_QUEUE=<queue> $0"
fi
if [ "$mode" != save ]; then
  make_pdf "$demo/demo-page.pdf"
  pushes+=(-print office -copies 2 "$demo/demo-page.pdf")
  # The same page as a server that knows the printer would send it: two-sided, black and white,
  # on US Letter, two pages per sheet.
  pushes+=(-copies 1 -options '{"sides":"two-sided-long-edge","print-color-mode":"monochrome","media":"na_letter_8.5x11in","number-up":2}' "$demo/demo-page.pdf")
fi

"$bin/print-agent-demo-server" -listen "127.0.0.1:$port" -certs "$demo/certs" -ping 5s \
  "${pushes[@]}" 2>"$demo/server.log" &
server=$!
for _ in $(seq 1 300); do
  grep -q 'listening on' "$demo/server.log" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || { cat "$demo/server.log" >&2; exit 1; }
  sleep 0.1
done
port=$(sed -n 's/.*listening on [^ ]*:\([0-9]*\) .*/\1/p' "$demo/server.log")
[ -n "$port" ] || { cat "$demo/server.log" >&2; exit 1; }
# The server's lines as they come (its lines start with the time of day, the agent's with the
# date).
tail -n +1 -f "$demo/server.log" >&2 &
viewer=$!

# The sample configuration as it stands, but for the server address (and the queue, when one
# was named).
sed -e "s/^address = .*/address = \"127.0.0.1:$port\"/" \
  -e "s/^system_name = \"Office_Laser\"/system_name = \"$queue\"/" \
  config.example.toml > "$demo/config.toml"

say "print-agent -config $demo/config.toml   (Ctrl-C to stop)"
trap 'stopping=1' INT TERM
if [ -n "$enrol" ]; then
  # Kept in a file as well, for the enrolment's summary at the end.
  : > "$demo/agent.log"
  tail -n +1 -f "$demo/agent.log" >&2 &
  agent_viewer=$!
  "$bin/print-agent" -config "$demo/config.toml" 2>>"$demo/agent.log" &
else
  "$bin/print-agent" -config "$demo/config.toml" &
fi
agent=$!
end=$((SECONDS + ${PA_DEMO_SECONDS:-0}))
while [ -z "$stopping" ] && kill -0 "$agent" 2>/dev/null; do
  if [ -n "${PA_DEMO_SECONDS:-}" ] && [ "$SECONDS" -ge "$end" ]; then break; fi
  sleep 0.2
done
