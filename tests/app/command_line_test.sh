#!/usr/bin/env bash
# kelbri's own options: --help and --version without a display, an unknown option refused, and a
# short run that draws the window into a PNG and leaves the profile alone.
# A catalogue in the override folder whose printf texts carry other placeholders is refused.
# Usage: command_line_test.sh KELBRI VERSION LRELEASE
set -euo pipefail
exe=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# Taken whole before grep: a grep -q in a pipe may close it early, failing the writer (pipefail).
help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$exe" --help) || fail "--help failed"
grep -q -- '--screenshot PNG' <<<"$help" || fail "--help"
[ "$(env -u DISPLAY -u QT_QPA_PLATFORM "$exe" --version)" = "kelbri $2" ] || fail "--version"

export QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/run"
mkdir -m 700 "$scratch/run"
rc=0
"$exe" --no-such-option 2>"$scratch/err" || rc=$?
[ "$rc" -eq 2 ] || fail "an unknown option ended with $rc"
grep -q "unknown option '--no-such-option'" "$scratch/err" || fail "no word on the unknown option"
rc=0
"$exe" --screenshot 2>"$scratch/err" || rc=$?
[ "$rc" -eq 2 ] || fail "--screenshot without a file ended with $rc"

"$exe" --screenshot "$scratch/window.png" || fail "the screenshot run"
rc=0
"$exe" --lang fr 2>"$scratch/err" || rc=$?
[ "$rc" -eq 2 ] && grep -q "unknown language .fr." "$scratch/err" || fail "--lang fr ended with $rc"
"$exe" --lang en --screenshot "$scratch/en.png" || fail "the English screenshot run"
[ "$(head -c 8 "$scratch/window.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  fail "no PNG written"
[ ! -e "$scratch/config/kelbri.ini" ] || fail "the short run wrote the profile"
rc=0
"$exe" --screenshot "$scratch/no/such/folder/w.png" 2>/dev/null || rc=$?
[ "$rc" -eq 1 ] || fail "an unwritable screenshot ended with $rc"
# A copy beside a share/kelbri/translations of its own, holding a hostile catalogue.
mkdir -p "$scratch/bin" "$scratch/share/kelbri/translations"
cp "$exe" "$scratch/bin/kelbri"
cat >"$scratch/hostile.ts" <<'TS'
<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context><name>operations</name>
<message><source>芯片ID：%04X</source><translation>Chip ID: %s%s%s%s</translation></message>
</context>
</TS>
TS
"$3" -silent "$scratch/hostile.ts" -qm "$scratch/share/kelbri/translations/kelbri_en.qm" ||
  fail "lrelease"
rc=0
"$scratch/bin/kelbri" --lang en --screenshot "$scratch/hostile.png" 2>"$scratch/err" || rc=$?
[ "$rc" -eq 0 ] || fail "the run with a hostile catalogue ended with $rc"
[ "$(grep -c 'are not used' "$scratch/err")" -eq 1 ] &&
  grep -qF "kelbri: the translations $scratch/bin/../share/kelbri/translations/kelbri_en.qm are not used: \"Chip ID: %s%s%s%s\" has the placeholders %s %s %s %s where \"芯片ID：%04X\" has %04X" "$scratch/err" ||
  fail "no one line naming the refused text: $(cat "$scratch/err")"
echo "ok"
