#!/usr/bin/env bash
# Makes a signed release of the station machine's programs for the
# self-update: the release folder (`cmake --install`, the programs alone),
# a zip of its contents, and the signatures and manifest of
# scripts/sign-update.sh.
#
#   scripts/release.sh [--build-dir DIR] [--no-build] PRIVATE_KEY.pem BASE_URL [OUT_DIR]
#
# Builds the release tree's programs (DIR, default build/; --no-build takes
# them as built), installs them stripped into OUT_DIR/Tarvex.Velto-VERSION
# (OUT_DIR default: DIR/releases), zips that folder's contents with paths
# relative to it (the installer unpacks them over the installation folder)
# into OUT_DIR/Tarvex.Velto-VERSION.zip and signs it. BASE_URL is the
# address of the folder the archive will be served from; the manifest
# OUT_DIR/velto.json offers BASE_URL/Tarvex.Velto-VERSION.zip. VERSION is
# the one the station is built with (station/update/app_version.h), so that a
# station of this release does not take its own archive for a newer one.
# Serve the archive, velto.json and their .sig files as the README's update
# section says.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: $0 [--build-dir DIR] [--no-build] PRIVATE_KEY.pem BASE_URL [OUT_DIR]" >&2
  exit 2
}

build_dir=$top/build
build=1
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) [ $# -ge 2 ] || usage; build_dir=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || [ $# -eq 3 ] || usage
key=$1
base_url=${2%/}
out=${3:-$build_dir/releases}

[ -f "$key" ] || { echo "$0: no key file $key" >&2; exit 1; }
[ -f "$build_dir/CMakeCache.txt" ] ||
  { echo "$0: $build_dir is no configured build tree (run scripts/build.sh release)" >&2; exit 1; }
version=$(sed -n 's/^inline constexpr char kAppVersion\[\] = "\([0-9.]*\)";$/\1/p' "$top/station/update/app_version.h")
[ -n "$version" ] || { echo "$0: no version in station/update/app_version.h" >&2; exit 1; }

if [ $build = 1 ]; then
  cmake --build "$build_dir" --target release_programs
fi

name=Tarvex.Velto-$version
folder=$out/$name
archive=$out/$name.zip
mkdir -p "$out"
# Made afresh: a file left from an earlier run must not slip into the
# archive.
rm -rf "$folder" "$archive" "$archive.sig"
cmake --install "$build_dir" --prefix "$folder" --component programs --strip > /dev/null
# The folder's entries, sorted, so that the same programs give the same
# archive's order.
(cd "$folder" && find . -mindepth 1 -maxdepth 1 -printf '%P\n' | LC_ALL=C sort > "$out/$name.files" &&
  cmake -E tar cf "$archive" --format=zip --files-from="$out/$name.files")
rm -f "$out/$name.files"

"$top/scripts/sign-update.sh" "$key" "$archive" "$version" "$base_url/$name.zip" "$out/velto.json" > /dev/null
echo "release $version:"
echo "  folder    $folder ($(find "$folder" -mindepth 1 | wc -l) files)"
echo "  archive   $archive ($(stat -c %s "$archive") bytes) and $archive.sig"
echo "  manifest  $out/velto.json and $out/velto.json.sig, offering $base_url/$name.zip"
