#!/usr/bin/env bash
# Signs a release archive of the ground station for its self-update: writes
# ARCHIVE.sig, the raw 64-byte Ed25519 signature over the archive's bytes,
# to be served beside the archive at its address with ".sig" appended.
#
#   scripts/sign-update.sh PRIVATE_KEY.pem ARCHIVE.zip
#   scripts/sign-update.sh --public-key PRIVATE_KEY.pem
#
# The second form prints the key's public half as the C++ initializer of
# kUpdateSigningKey (overlay/protocol/deployment.h). A new key pair:
#   openssl genpkey -algorithm ed25519 -out release-signing.pem
# Keep the private key off this repository and off the build machines.
set -euo pipefail

usage() {
  echo "usage: $0 PRIVATE_KEY.pem ARCHIVE | $0 --public-key PRIVATE_KEY.pem" >&2
  exit 2
}

[ $# -eq 2 ] || usage
if [ "$1" = "--public-key" ]; then
  # The DER form of an Ed25519 public key ends in its 32 raw bytes.
  openssl pkey -in "$2" -pubout -outform DER | tail -c 32 | od -An -v -tx1 |
    tr -s ' \n' ' ' | sed -e 's/^ //' -e 's/ $//' -e 's/\([0-9a-f][0-9a-f]\)/0x\1,/g'
  echo
  exit 0
fi

key=$1
archive=$2
[ -f "$key" ] || { echo "$0: no key file $key" >&2; exit 1; }
[ -f "$archive" ] || { echo "$0: no archive $archive" >&2; exit 1; }
if [ "$(openssl pkey -in "$key" -noout -text 2>/dev/null | head -n 1)" != "ED25519 Private-Key:" ]; then
  echo "$0: $key is not an Ed25519 private key" >&2
  exit 1
fi
openssl pkeyutl -sign -rawin -inkey "$key" -in "$archive" -out "$archive.sig.tmp"
# Check the signature with the public half before it is published.
openssl pkeyutl -verify -rawin -pubin -inkey <(openssl pkey -in "$key" -pubout) \
  -in "$archive" -sigfile "$archive.sig.tmp" >/dev/null
mv -f "$archive.sig.tmp" "$archive.sig"
echo "$archive.sig"
