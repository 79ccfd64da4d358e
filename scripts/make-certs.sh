#!/usr/bin/env bash
# Issues the certificates a print server and its agents need, with OpenSSL:
#
#   make-certs.sh ca DIR                 a private CA: DIR/ca.pem (give to everyone), DIR/ca.key
#                                        (keep it on the machine that issues certificates)
#   make-certs.sh server DIR NAME...     DIR/server.pem + DIR/server.key, valid for every DNS name
#                                        and IP address NAME that agents dial
#   make-certs.sh client DIR [CN]        DIR/client.pem + DIR/client.key for one agent
#                                        (CN: the certificate's common name, default "print-agent")
#   make-certs.sh all DIR NAME...        ca (unless DIR already holds one), server and client
#
# Keys are EC P-256 in unencrypted PKCS#8 PEM, mode 0600. Certificates are signed with SHA-256 and
# valid for DAYS days (default 365; the CA 3650). A certificate file holds the certificate first,
# then the chain up to (not including) the CA, which is the order the agent and most servers want.
# Files are written under a temporary name and renamed into place, so a running agent never reads
# half a file.
set -euo pipefail

days=${DAYS:-365}
ca_days=${CA_DAYS:-3650}
openssl=${OPENSSL:-openssl}

usage() {
  sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

die() { echo "make-certs.sh: $*" >&2; exit 1; }

# new_key PATH: a fresh EC P-256 key, unencrypted PKCS#8.
new_key() {
  (umask 077 && "$openssl" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.tmp")
  mv -f "$1.tmp" "$1"
}

# sign DIR NAME CN EXTENSIONS: DIR/NAME.pem signed by DIR's CA for DIR/NAME.key.
sign() {
  local dir=$1 name=$2 cn=$3 ext=$4 tmp
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/make-certs.XXXXXX")
  # shellcheck disable=SC2064
  trap "rm -rf '$tmp'" RETURN
  printf '%s\n' "$ext" >"$tmp/ext"
  "$openssl" req -new -key "$dir/$name.key.new" -subj "/CN=$cn" -out "$tmp/csr"
  "$openssl" x509 -req -in "$tmp/csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -set_serial "0x$("$openssl" rand -hex 16)" -days "$days" -sha256 \
    -extfile "$tmp/ext" -out "$dir/$name.pem.new" 2>/dev/null
  # Certificate and key change together: the new pair replaces the old one file by file.
  mv -f "$dir/$name.key.new" "$dir/$name.key"
  mv -f "$dir/$name.pem.new" "$dir/$name.pem"
}

require_ca() {
  [ -f "$1/ca.pem" ] && [ -f "$1/ca.key" ] || die "no CA in $1 (run: make-certs.sh ca $1)"
}

make_ca() {
  local dir=$1
  mkdir -p "$dir"
  new_key "$dir/ca.key"
  "$openssl" req -x509 -new -key "$dir/ca.key" -subj "/CN=print-agent CA" -days "$ca_days" \
    -sha256 -out "$dir/ca.pem.new" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
  mv -f "$dir/ca.pem.new" "$dir/ca.pem"
  echo "CA:     $dir/ca.pem (key $dir/ca.key)"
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
  sign "$dir" server "$1" "basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=${san%,}"
  echo "server: $dir/server.pem (key $dir/server.key) for ${san%,}"
}

make_client() {
  local dir=$1 cn=${2:-print-agent}
  require_ca "$dir"
  new_key "$dir/client.key.new"
  sign "$dir" client "$cn" "basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth"
  echo "client: $dir/client.pem (key $dir/client.key) CN=$cn"
}

(($# >= 2)) || usage
cmd=$1 dir=$2
shift 2
case "$cmd" in
ca) make_ca "$dir" ;;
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
