#!/usr/bin/env bash
# Installs what MAVOLIN needs to build, run and test on Debian 12.
# As root: installs the missing packages with apt-get. Otherwise: prints the
# one apt-get line to run and fails.
# Usage: scripts/deps.sh [run|test]
set -euo pipefail

purpose="${1:-test}"

build_packages=(
  build-essential cmake pkg-config ccache
  qt6-base-dev qcoro-qt6-dev
  libpipewire-0.3-dev libspa-0.2-dev libpulse-dev
  libavcodec-dev libavformat-dev libswresample-dev libavutil-dev
  libgl-dev
)
run_packages=(pipewire pipewire-bin wireplumber qt6-qpa-plugins qt6-wayland)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev locales
  ffmpeg xvfb xdotool imagemagick dbus clang-format clang-tidy procps desktop-file-utils
  pipewire-pulse pulseaudio-utils pulseaudio
)

wanted=("${build_packages[@]}" "${run_packages[@]}")
if [[ "$purpose" == test ]]; then
  wanted+=("${test_packages[@]}")
fi

missing=()
for package in "${wanted[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)"
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ "$(id -u)" -eq 0 ]]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Without recommends: rtkit and a user session bus would come along otherwise.
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Run:" >&2
  echo "  sudo apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
