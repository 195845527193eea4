#!/usr/bin/env bash
# Compiles the user guide quorvelapp.html into quorvelapp.chm with Debian's CHM compiler
# (chmcmd, package fp-utils-3.2.2). Help viewers read a CHM page in the code page of the
# file's language (0x804, Simplified Chinese: GBK), so the page goes in as GB2312, declared the way older HTML viewers read it; the UTF-8
# page is shipped beside it for browsers. The compiled file is kept in the repository, so
# that building the program needs no compiler of help files.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed 's|<meta charset="utf-8">|<meta http-equiv="Content-Type" content="text/html; charset=gb2312">|' quorvelapp.html \
  | iconv -f UTF-8 -t GBK > "$work/quorvelapp.html"
cp quorvelapp.hhp "$work/"
(cd "$work" && chmcmd --no-html-scan quorvelapp.hhp >/dev/null)
cp "$work/quorvelapp.chm" .
