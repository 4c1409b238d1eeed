#!/usr/bin/env bash
# Builds both packages with the project's package command into <work>/out
# and unpacks them, with no install into the machine: each into a root of
# its own (<work>/vantrelo, <work>/vantrelo-window) and both together into
# <work>/root, which also gets the system's units for systemd-analyze.
set -euo pipefail
src="$1"
work="$2"
mkdir -p "$work"
VANTRELO_JOBS="${VANTRELO_JOBS:-4}" "$src/scripts/package.sh" "$work/out"
rm -rf "$work/root" "$work/vantrelo" "$work/vantrelo-window"
for name in vantrelo vantrelo-window; do
  deb=$(ls "$work"/out/"$name"_*.deb)
  dpkg-deb -x "$deb" "$work/$name"
  dpkg-deb -x "$deb" "$work/root"
done
cp -an /usr/lib/systemd/system/. "$work/root/usr/lib/systemd/system/"
# The unit's ExecReload runs the system's kill, which systemd-analyze looks
# for in that root too.
cp -an /usr/bin/kill "$work/root/usr/bin/kill"
