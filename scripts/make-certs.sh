#!/usr/bin/env bash
# Issues the certificates a print server and its agents need, with OpenSSL. Run it without
# arguments for the usage text below; docs/certificates.md shows it at work.
set -euo pipefail

usage() {
  cat >&2 <<'EOF'
usage: make-certs.sh COMMAND DIR [NAME...]

  make-certs.sh ca DIR              a new private CA: DIR/ca.pem (give it to every agent and to
                                    the server) and DIR/ca.key (keep it on the machine that
                                    issues certificates, never on a workstation); DIR must not
                                    hold a CA yet
  make-certs.sh client-ca DIR       a second CA, for the workstations' certificates alone:
                                    DIR/client-ca.pem (give it to the server as the CA it
                                    accepts clients from) and DIR/client-ca.key (keep it where
                                    client certificates are issued: with online renewal, on
                                    the print server); from then on client signs with it
  make-certs.sh server DIR NAME...  DIR/server.pem and DIR/server.key, valid for every DNS name
                                    and IP address NAME that agents dial
  make-certs.sh client DIR [NAME]   DIR/client.pem and DIR/client.key for one agent, with the
                                    common name NAME (default "print-agent")
  make-certs.sh client DIR NAME...  with two names or more: one certificate per name, in
                                    DIR/NAME/client.pem and DIR/NAME/client.key
  make-certs.sh all DIR NAME...     ca (unless DIR already holds one), server for the NAMEs,
                                    and one client certificate

server and all sign with the CA in DIR; client with DIR's client CA when it holds one, else
with the CA. The CA's common name carries the time it was
made ("print-agent CA 2026-12-16 09:40:51 UTC"), so that an old CA and a new one can be told
apart. Keys are EC P-256 in unencrypted PKCS#8 PEM, mode 0600. Certificates are signed with
SHA-256. A certificate file holds the certificate first, then the chain up to (not including)
the CA, the order the agent and most servers want. Files are written under a temporary name and
renamed into place, so that a running agent never reads half a file. A client NAME may hold
letters, digits and . _ @ -.

Environment:
  DAYS=365       validity of server and client certificates, in days
  CA_DAYS=3650   validity of a new CA, in days
  OPENSSL=openssl
                 the openssl program to run. On macOS, /usr/bin/openssl is LibreSSL, which this
                 script is not made for: install OpenSSL 3 with Homebrew and run
                 OPENSSL="$(brew --prefix openssl@3)/bin/openssl" make-certs.sh ...
EOF
  exit 2
}

days=${DAYS:-365}
ca_days=${CA_DAYS:-3650}
openssl=${OPENSSL:-openssl}

die() { echo "make-certs.sh: $*" >&2; exit 1; }

# new_key PATH: a fresh EC P-256 key, unencrypted PKCS#8.
new_key() {
  (umask 077 && "$openssl" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.tmp")
  mv -f "$1.tmp" "$1"
}

# sign CADIR OUT CN EXTENSIONS [CANAME]: OUT.pem signed by CADIR's CA (CADIR/CANAME.pem and
# .key, CANAME ca unless given) for the key OUT.key.new; then the new key and certificate
# replace OUT.key and OUT.pem.
sign() {
  local ca=$1 out=$2 cn=$3 ext=$4 name=${5:-ca} tmp
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/make-certs.XXXXXX")
  # shellcheck disable=SC2064
  trap "rm -rf '$tmp'" RETURN
  printf '%s\n' "$ext" "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid" >"$tmp/ext"
  "$openssl" req -new -key "$out.key.new" -subj "/CN=$cn" -out "$tmp/csr"
  "$openssl" x509 -req -in "$tmp/csr" -CA "$ca/$name.pem" -CAkey "$ca/$name.key" \
    -set_serial "0x$("$openssl" rand -hex 16)" -days "$days" -sha256 \
    -extfile "$tmp/ext" -out "$out.pem.new" 2>/dev/null
  # Certificate and key change together: the new pair replaces the old one file by file.
  mv -f "$out.key.new" "$out.key"
  mv -f "$out.pem.new" "$out.pem"
}

require_ca() {
  if [ ! -f "$1/ca.pem" ] || [ ! -f "$1/ca.key" ]; then die "no CA in $1 (run: make-certs.sh ca $1)"; fi
}

# make_ca DIR [NAME [TITLE]]: DIR/NAME.pem and DIR/NAME.key (NAME ca, TITLE "print-agent CA").
make_ca() {
  local dir=$1 name=${2:-ca} title=${3:-print-agent CA} cn
  if [ -e "$dir/$name.pem" ] || [ -e "$dir/$name.key" ]; then
    if [ "$name" = ca ]; then die "$dir already holds a CA; make a new CA in a new folder"; fi
    die "$dir already holds a client CA; make a new one in a new folder"
  fi
  cn="$title $(date -u '+%Y-%m-%d %H:%M:%S') UTC"
  mkdir -p "$dir"
  new_key "$dir/$name.key"
  "$openssl" req -x509 -new -key "$dir/$name.key" -subj "/CN=$cn" -days "$ca_days" \
    -sha256 -out "$dir/$name.pem.new" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
  mv -f "$dir/$name.pem.new" "$dir/$name.pem"
  echo "CA:     $dir/$name.pem (key $dir/$name.key) CN=$cn"
}

make_server() {
  local dir=$1 san="" n
  shift
  (($#)) || die "name at least one DNS name or IP address that agents dial"
  require_ca "$dir"
  for n in "$@"; do
    n=${n#[}; n=${n%]}  # [::1] -> ::1
    if [[ $n =~ ^[0-9.]+$ || $n == *:* ]]; then san+="IP:$n,"; else san+="DNS:$n,"; fi
  done
  new_key "$dir/server.key.new"
  sign "$dir" "$dir/server" "$1" "basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=${san%,}"
  echo "server: $dir/server.pem (key $dir/server.key) for ${san%,}"
}

# issue_client CADIR OUTDIR CN: OUTDIR/client.pem and OUTDIR/client.key.
issue_client() {
  local ca=$1 out=$2 cn=$3 name=ca
  if [ -f "$ca/client-ca.pem" ] && [ -f "$ca/client-ca.key" ]; then name=client-ca; fi
  new_key "$out/client.key.new"
  sign "$ca" "$out/client" "$cn" "basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth" "$name"
  echo "client: $out/client.pem (key $out/client.key) CN=$cn"
}

make_client() {
  local dir=$1 n
  shift
  for n in "$@"; do
    [[ $n =~ ^[A-Za-z0-9._@-]+$ && $n != . && $n != .. ]] ||
      die "client name \"$n\": use letters, digits and . _ @ - only"
  done
  if [ ! -f "$dir/client-ca.pem" ] || [ ! -f "$dir/client-ca.key" ]; then require_ca "$dir"; fi
  if (($# <= 1)); then
    issue_client "$dir" "$dir" "${1:-print-agent}"
    return
  fi
  for n in "$@"; do
    mkdir -p "$dir/$n"
    issue_client "$dir" "$dir/$n" "$n"
  done
}

(($# >= 2)) || usage
cmd=$1 dir=$2
shift 2
case "$cmd" in
ca) make_ca "$dir" ;;
client-ca) make_ca "$dir" client-ca "print-agent client CA" ;;
server) make_server "$dir" "$@" ;;
client) make_client "$dir" "$@" ;;
all)
  (($#)) || die "name at least one DNS name or IP address that agents dial"
  if [ -f "$dir/ca.pem" ] && [ -f "$dir/ca.key" ]; then
    echo "CA:     $dir/ca.pem (kept)"
  else
    make_ca "$dir"
  fi
  make_server "$dir" "$@"
  make_client "$dir"
  ;;
*) usage ;;
esac
