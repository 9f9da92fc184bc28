#!/usr/bin/env bash
# Signs a release of the ground station for its self-update: the archive and
# the manifest that offers it, each with a detached Ed25519 signature (the
# raw 64 bytes) served beside it at its address with ".sig" appended.
#
#   scripts/sign-update.sh PRIVATE_KEY.pem ARCHIVE.zip VERSION ARCHIVE_URL [MANIFEST]
#   scripts/sign-update.sh --public-key PRIVATE_KEY.pem
#
# The first form writes ARCHIVE.zip.sig, then the manifest (default:
# velto.json beside the archive) with the version, the archive's address and
# its SHA-256, and MANIFEST.sig. The station trusts no field of a manifest
# whose signature does not verify, and no archive whose SHA-256 is not the
# one its signed manifest gives, so an old signed archive cannot be offered
# as a newer version. Serve the manifest at /store/velto.json.
#
# The second form prints the key's public half as the C++ initializer of
# kUpdateSigningKey (overlay/protocol/deployment.h). A new key pair:
#   openssl genpkey -algorithm ed25519 -out release-signing.pem
# Keep the private key off this repository and off the build machines.
set -euo pipefail

usage() {
  echo "usage: $0 PRIVATE_KEY.pem ARCHIVE VERSION ARCHIVE_URL [MANIFEST] | $0 --public-key PRIVATE_KEY.pem" >&2
  exit 2
}

if [ $# -eq 2 ] && [ "$1" = "--public-key" ]; then
  # The DER form of an Ed25519 public key ends in its 32 raw bytes.
  openssl pkey -in "$2" -pubout -outform DER | tail -c 32 | od -An -v -tx1 |
    tr -s ' \n' ' ' | sed -e 's/^ //' -e 's/ $//' -e 's/\([0-9a-f][0-9a-f]\)/0x\1,/g'
  echo
  exit 0
fi
[ $# -eq 4 ] || [ $# -eq 5 ] || usage

key=$1
archive=$2
version=$3
url=$4
manifest=${5:-$(dirname "$archive")/velto.json}
[ -f "$key" ] || { echo "$0: no key file $key" >&2; exit 1; }
[ -f "$archive" ] || { echo "$0: no archive $archive" >&2; exit 1; }
if [ "$(openssl pkey -in "$key" -noout -text 2>/dev/null | head -n 1)" != "ED25519 Private-Key:" ]; then
  echo "$0: $key is not an Ed25519 private key" >&2
  exit 1
fi
# The manifest is written by hand: these checks keep it valid JSON.
if ! [[ $version =~ ^[0-9]+(\.[0-9]+)*$ ]]; then
  echo "$0: the version must be dotted numbers: $version" >&2
  exit 1
fi
if [[ $url == *[\"\\]* ]] || [[ $url =~ [[:cntrl:][:space:]] ]] || ! [[ $url =~ ^https?:// ]]; then
  echo "$0: not a plain http(s) address: $url" >&2
  exit 1
fi

public=$(mktemp)
trap 'rm -f "$public" "$archive.sig.tmp" "$manifest.tmp" "$manifest.sig.tmp"' EXIT
openssl pkey -in "$key" -pubout -out "$public"

# Signs FILE into FILE.sig.tmp and checks it with the public half before it
# is published.
sign() {
  openssl pkeyutl -sign -rawin -inkey "$key" -in "$1" -out "$2"
  openssl pkeyutl -verify -rawin -pubin -inkey "$public" -in "$1" -sigfile "$2" >/dev/null
}

sign "$archive" "$archive.sig.tmp"
sha256=$(openssl dgst -sha256 -r "$archive" | cut -d' ' -f1)
printf '{"version": "%s", "url": "%s", "sha256": "%s"}\n' "$version" "$url" "$sha256" >"$manifest.tmp"
sign "$manifest.tmp" "$manifest.sig.tmp"
mv -f "$archive.sig.tmp" "$archive.sig"
mv -f "$manifest.tmp" "$manifest"
mv -f "$manifest.sig.tmp" "$manifest.sig"
echo "$archive.sig"
echo "$manifest"
echo "$manifest.sig"
