#!/usr/bin/env bash
# Made the test publisher committed in this folder once; run again only to replace it (and then
# put the new SHA-256 thumbprint in app/backend/default_settings.json, updatePublishers).
#
#   testing/windows-publisher/make-publisher.sh
#
# Writes ca.pem/ca.key (a code-signing test CA that no machine trusts unless a test installs it)
# and publisher.pem/publisher.key (CN "Qel Test Publisher", signed by that CA), valid 20 years,
# and prints the publisher's SHA-256 thumbprint.
set -euo pipefail
cd "$(dirname "$0")"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 7300 -config sign.cnf \
    -extensions ca 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout publisher.key -out publisher.csr \
    -subj "/CN=Qel Test Publisher" 2>/dev/null
openssl x509 -req -in publisher.csr -CA ca.pem -CAkey ca.key -set_serial 0x5121 -days 7300 \
    -extfile sign.cnf -extensions publisher -out publisher.pem 2>/dev/null
rm -f publisher.csr
openssl x509 -in publisher.pem -noout -fingerprint -sha256 | cut -d= -f2 | tr -d :
