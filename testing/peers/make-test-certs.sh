#!/usr/bin/env bash
# Generates a throw-away test CA and one server certificate signed by it.
#
#   make-test-certs.sh DIR [NAME...]
#
# Writes DIR/ca.pem, DIR/ca.key, DIR/server.pem, DIR/server.key. The server certificate
# carries every NAME as a DNS name (default: peer.test and localhost) plus the loopback
# addresses 127.0.0.1 and ::1. Point SSL_CERT_FILE at DIR/ca.pem to trust it.
set -euo pipefail
dir=${1:?usage: make-test-certs.sh DIR [NAME...]}
shift
names=("$@")
[ ${#names[@]} -eq 0 ] && names=(peer.test localhost)
mkdir -p "$dir"
cd "$dir"

san="IP:127.0.0.1,IP:::1"
for n in "${names[@]}"; do san="DNS:$n,$san"; done

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout ca.key -out ca.pem -days 30 -subj "/CN=Qel test CA $$" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout server.key -out server.csr -subj "/CN=${names[0]}" 2>/dev/null
cat > server.ext <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$san
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
    -out server.pem -days 30 -extfile server.ext 2>/dev/null
rm -f server.csr server.ext ca.srl
chmod 600 ca.key server.key
