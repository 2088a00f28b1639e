#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks what lands there: the
# executable, a desktop entry that names it by its absolute installed path,
# and the icon at every hicolor size, each really that size.
# Usage: install-check.sh BUILD_DIR
set -euo pipefail
build="$1"
prefix="$(mktemp -d /tmp/mavolin-install.XXXXXX)"
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
# The entry names the prefix the build was configured for; read it from there.
entry="$prefix/share/applications/org.mavolin.MAVOLIN.desktop"
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ -x "$prefix/bin/mavolin" ]] || fail "no executable in bin/"
[[ -f "$entry" ]] || fail "no desktop entry"
grep -qx 'Name=MAVOLIN' "$entry" || fail "Name"
grep -qx 'Categories=AudioVideo;Audio;Recorder;' "$entry" || fail "Categories"
grep -qx 'StartupWMClass=MAVOLIN' "$entry" || fail "StartupWMClass"
grep -qx 'Icon=org.mavolin.MAVOLIN' "$entry" || fail "Icon"
exec_line="$(grep '^Exec=' "$entry")"
[[ "$exec_line" == Exec=/*/bin/mavolin ]] || fail "Exec is not an absolute path: $exec_line"
for size in 16 32 48 64 128 256 512; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/org.mavolin.MAVOLIN.png"
  [[ -f "$icon" ]] || fail "no ${size}px icon"
  # PNG header: width and height as big-endian words at bytes 16 and 20.
  dims="$(od -An -tu1 -j16 -N8 "$icon" | tr -s ' ' | sed 's/^ //')"
  read -r w0 w1 w2 w3 h0 h1 h2 h3 <<<"$dims"
  width=$(((w0 << 24) | (w1 << 16) | (w2 << 8) | w3))
  height=$(((h0 << 24) | (h1 << 16) | (h2 << 8) | h3))
  [[ "$width" == "$size" && "$height" == "$size" ]] || fail "${size}px icon is ${width}x${height}"
done
echo "installed:"
(cd "$prefix" && find . -type f | sort)
