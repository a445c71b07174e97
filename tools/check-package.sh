#!/usr/bin/env bash
# Builds the Debian package from a configured build folder and tries it as an installation:
# unpacked into a scratch folder (dpkg-deb -x), every file an installation needs must be there,
# and its kelbri-vchip --help and its window (offscreen, drawing itself into a PNG and exiting)
# must run from there. Usage: check-package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
fail() { echo "package check: $*" >&2; exit 1; }
# Whether COMMAND's output matches PATTERN (grep -E). The output is taken whole first: a grep -q
# in a pipe stops reading at its first match, and under pipefail the writer's SIGPIPE then fails.
says() { local pattern=$1 out; shift; out=$("$@") && grep -Eq -- "$pattern" <<<"$out"; }

(cd "$build" && cpack -G DEB) >"$build/cpack.log" 2>&1 || { cat "$build/cpack.log"; fail "cpack failed"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb="$build/kelbri_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $deb"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch/root"
files=(usr/bin/kelbri usr/bin/kelbri-vchip usr/share/applications/kelbri.desktop
       usr/share/icons/hicolor/scalable/apps/kelbri.svg usr/share/icons/hicolor/48x48/apps/kelbri.png
       usr/share/man/man1/kelbri.1.gz usr/share/man/man1/kelbri-vchip.1.gz
       usr/lib/udev/rules.d/60-kelbri.rules usr/share/doc/kelbri/examples/blink.hex
       usr/share/kelbri/translations/kelbri_en.qm usr/share/kelbri/translations/kelbri_zh_CN.qm
       usr/share/doc/kelbri/copyright usr/bin/kelbri-cli usr/share/man/man1/kelbri-cli.1.gz)
for f in "${files[@]}"; do
  [ -e "$scratch/root/$f" ] || fail "/$f is missing from $(basename "$deb")"
done
says 'libqt6widgets6' dpkg-deb -f "$deb" Depends || fail "no library dependencies worked out"
maintainer=$(sed -n 's/^KELBRI_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
[ -n "$maintainer" ] && [ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] ||
  fail "the Maintainer field is not KELBRI_MAINTAINER ($maintainer)"
copyright="$scratch/root/usr/share/doc/kelbri/copyright"
grep -qx 'License: MIT' "$copyright" || fail "the copyright file does not give the MIT licence"
grep -Eq '^Copyright: [0-9]{4}' "$copyright" || fail "the copyright file gives no year"
cmp -s <(awk '/^License: MIT$/ { n++; next } n == 2' "$copyright" | sed 's/^ \.$//; s/^ //') \
  <(sed -n '/^Permission/,$p' "$(dirname "$0")/../LICENSE") ||
  fail "the copyright file's licence text is not LICENSE's"
for format in "Intel HEX" "S-record" "ELF" "raw binary"; do
  says "$format" dpkg-deb -f "$deb" Description || fail "the description does not name $format"
done

# Every program is hardened as Debian builds its own: position-independent, relocations read-only
# and bound at start, a stack protector, and the fortified variants of the libc calls.
for program in "$scratch"/root/usr/bin/*; do
  name=$(basename "$program")
  says 'Type: +DYN' readelf -hW "$program" || fail "$name is not position-independent"
  says 'GNU_RELRO' readelf -lW "$program" || fail "$name has no read-only relocations (-z relro)"
  says '\(BIND_NOW\)|\(FLAGS_1\).*NOW' readelf -dW "$program" || fail "$name is not bound at start (-z now)"
  symbols=$(readelf --dyn-syms -W "$program")
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$name has no stack protector"
  grep -Eq '__[a-z0-9_]+_chk@' <<<"$symbols" || fail "$name calls no fortified libc function"
done
grep -q 'ID_MM_DEVICE_IGNORE}="1"' "$scratch/root/usr/lib/udev/rules.d/60-kelbri.rules" ||
  fail "the udev rule does not set ID_MM_DEVICE_IGNORE"

"$scratch/root/usr/bin/kelbri-vchip" --help >"$scratch/vchip-help.txt" || fail "kelbri-vchip --help failed"
grep -q -- '--load' "$scratch/vchip-help.txt" || fail "kelbri-vchip --help printed no options"
says "^kelbri $version\$" "$scratch/root/usr/bin/kelbri" --version || fail "kelbri --version"
# The window starts, shows itself and draws itself; its profile goes to the scratch folder.
mkdir -m 700 "$scratch/runtime"
XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/runtime" QT_QPA_PLATFORM=offscreen \
  timeout 60 "$scratch/root/usr/bin/kelbri" --screenshot "$scratch/window.png" ||
  fail "the window did not run from the package"
says 'PNG image data' file "$scratch/window.png" || fail "the window drew no PNG"
echo "package ok: $deb ($(du -k "$deb" | cut -f1) KiB)"
