#!/usr/bin/env bash
# The one list of Debian packages the suite needs to build, test and run.
# Every part of the project adds what it needs here.
set -euo pipefail

packages=(
  # toolchain; lld links the trees' programs several times faster than GNU ld
  build-essential cmake ninja-build pkg-config git lld
  # overlay library: OpenSSL 3 libcrypto for hashes, HMAC, AES-GCM, random
  libssl-dev
  # tests and benchmarks; Python with its cryptography package recomputes the
  # tests' fixed vectors outside the library (tests/vectors/make_vectors.py)
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-cryptography
  # tunnel mode: the netsh and route translators carry out their commands
  # with ip, and the adapter tests run in network namespaces; the batch
  # send's tests turn a veth pair's checksum offload off with ethtool
  iproute2 ethtool
  # fuzzing (scripts/fuzz.sh): clang 14 with libFuzzer and the sanitizer
  # runtimes
  clang-14 libclang-rt-14-dev
  # console SSH proxy: HTTP status endpoint, JSON document, text formatting;
  # its gateway runs iptables; its tests run a real ssh and sshd
  libcpp-httplib-dev nlohmann-json3-dev libfmt-dev iptables
  openssh-server openssh-client
  # tunnel mode's tests ping across namespaces; its benchmark compares the
  # overlay with iperf3 over a plain veth pair, wireguard-go and nebula
  iputils-ping iperf3 wireguard-go wireguard-tools nebula
  # ground station and viewer: Qt 6 (widgets, network, tests) with its
  # Russian translation, and a font with Cyrillic glyphs for offscreen and
  # Xvfb renders
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n fonts-dejavu-core
  # the station's UI font: Liberation Sans is narrow enough for the status
  # bar's fixed label widths (DejaVu Sans Condensed is the fallback)
  fonts-liberation2 fonts-dejavu-extra
  # the station's video: GStreamer with the RTP, H.264 (avdec_h264, x264enc),
  # MP4 and text-overlay elements, and its tools for the tests
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-x gstreamer1.0-tools
  # the local detector (OpenCV DNN), the HID joystick, the update installer
  libopencv-dev libhidapi-dev libarchive-dev
  # windows under a virtual display for the tests, the demo and screenshots;
  # the demo clicks the station's board tile with xdotool and asks whether
  # a display is there with xdpyinfo (x11-utils)
  xvfb xauth x11-apps imagemagick xdotool x11-utils
)

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (apt-get installs system packages)" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
