#!/bin/sh
# Writes the COMMANDS section of kelbri-cli's man page, as a help2man include file, from each
# command's --help: its summary, usage, options (one tagged paragraph each) and its own
# explanation. Usage: cli-man-commands.sh KELBRI_CLI OUT
set -eu
exe=$1
out=$2

# The commands listed under "Commands:" in a help text.
commands() {
  sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p'
}

# One help text as roff: options become tagged paragraphs; the footer shared by every command is
# left out (the page says it once).
roff() {
  awk '
    function esc(s) { gsub(/\\/, "\\e", s); gsub(/-/, "\\-", s); return s }
    function lead(s) { return (s ~ /^[.'"'"']/) ? "\\&" s : s }
    /^Global options \(see kelbri-cli --help\)/ { exit }
    NR == 1 { print lead(esc($0)); next }
    /^Usage: / { print ".PP"; sub(/^Usage: /, ""); print "\\fBUsage:\\fR " esc($0); next }
    /^(Options|Positionals|Commands):$/ { section = 1; print ".PP"; print "\\fI" $0 "\\fR"; next }
    /^$/ { section = 0; print ".PP"; next }
    section && /^  [^ ]/ {
      line = substr($0, 3)
      split(line, parts, /   +/)
      tag = parts[1]
      rest = substr(line, length(tag) + 1)
      sub(/^ +/, "", rest)
      print ".TP"
      print "\\fB" esc(tag) "\\fR"
      if (rest != "") print lead(esc(rest))
      next
    }
    section && /^   +/ { sub(/^ +/, ""); print lead(esc($0)); next }
    /^  / { print ".br"; print lead(esc($0)); next }
    { print lead(esc($0)) }
  '
}

{
  echo '[COMMANDS]'
  for command in $("$exe" --help | commands); do
    echo ".SS $command"
    "$exe" "$command" --help | roff
    for sub in $("$exe" "$command" --help | commands); do
      echo ".SS $command $sub"
      "$exe" "$command" "$sub" --help | roff
    done
  done
} >"$out.tmp"
mv "$out.tmp" "$out"
