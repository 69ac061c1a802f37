#!/usr/bin/env bash
# scripts/release's command line: help on standard output, and an option
# without its value named with exit 2 before anything is built.
set -u
release=$1
fails=0
check() {  # ARGS... -- STATUS TEXT
  local args=() status text out got
  while [ "$1" != "--" ]; do args+=("$1"); shift; done
  status=$2 text=$3
  out=$("$release" "${args[@]}" 2>&1)
  got=$?
  if [ "$got" != "$status" ] || [[ $out != *"$text"* ]]; then
    echo "FAIL: release ${args[*]}: exit $got (want $status), output: $out"
    fails=1
  fi
}
check --help -- 0 "usage: scripts/release --endpoint URL"
check --endpoint -- 2 "release: --endpoint needs a value"
check --out --notes x -- 2 "release: --out needs a value"
check --notes -- 2 "release: --notes needs a value"
check --bogus -- 1 "release: unknown argument --bogus"
check --endpoint http://x -- 1 "release: --public-key must name the minisign .pub file"
exit $fails
