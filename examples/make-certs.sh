#!/usr/bin/env bash
# Makes the certificates and keys that the example configurations name, for trying them out on
# this machine. Not for production: the keys are unencrypted and the CA is throw-away.
#
#   make-certs.sh DIR      (from a source tree, DIR is examples/certs: the examples name certs/...)
#
# Writes into DIR, which it creates if need be:
#   ca.crt, ca.key            a private CA
#   server.crt, server.key    a server certificate issued by the CA for localhost, 127.0.0.1 and ::1
#   client.crt, client.key    a client certificate issued by the CA (for mutual TLS)
#   backend.crt, backend.key  a self-signed server certificate for localhost, 127.0.0.1 and ::1,
#                             as a TLS backend might have, to pin in tls-origination.json
# Existing files of these names are replaced.
set -euo pipefail

if [[ $# -ne 1 || -z $1 ]]; then
    echo "usage: $0 DIR   (writes the example certificates and keys into DIR)" >&2
    exit 2
fi
dir=$1
days=${DAYS:-365}
mkdir -p "$dir"
umask 077
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

newkey=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
server_names="subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"

# The CA.
openssl req -x509 "${newkey[@]}" -keyout "$dir/ca.key" -out "$dir/ca.crt" -days "$days" \
    -subj "/CN=ferrimond example CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

# issue NAME CN EXTENSIONS...: a key and a certificate issued by the CA.
issue() {
    local name=$1 cn=$2
    shift 2
    printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" "$@" \
        > "$work/$name.ext"
    openssl req -new "${newkey[@]}" -keyout "$dir/$name.key" -out "$work/$name.csr" -subj "/CN=$cn" 2>/dev/null
    openssl x509 -req -in "$work/$name.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -set_serial "0x$(openssl rand -hex 8)" \
        -days "$days" -extfile "$work/$name.ext" -out "$dir/$name.crt" 2>/dev/null
}

issue server localhost "extendedKeyUsage=serverAuth" "$server_names"
issue client "example client" "extendedKeyUsage=clientAuth"

# A self-signed backend certificate: trusted, and pinned, by naming exactly this file.
openssl req -x509 "${newkey[@]}" -keyout "$dir/backend.key" -out "$dir/backend.crt" -days "$days" \
    -subj "/CN=localhost" \
    -addext "basicConstraints=critical,CA:FALSE" \
    -addext "keyUsage=critical,digitalSignature" \
    -addext "extendedKeyUsage=serverAuth" \
    -addext "$server_names" 2>/dev/null

chmod 644 "$dir"/*.crt
echo "certificates and keys written to $dir"
