#!/usr/bin/env bash
# Prints what the live peers said in the last release run:
#   scripts/peer-report.sh DIR     (DIR: build/peer-report)
# Each DIR/*.tsv holds lines "verdict<TAB>peer<TAB>subject<TAB>detail", one
# file per test. The lines are grouped by peer, those that are not "agree"
# first and marked "!", then the verdicts are counted. It only reports:
# whatever it finds, it exits 0, so a test run never fails because of it.
set -uo pipefail
dir=${1:-}

files=()
if [ -n "$dir" ] && [ -d "$dir" ]; then
  for f in "$dir"/*.tsv; do
    [ -f "$f" ] && [ -s "$f" ] && files+=("$f")
  done
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "== peer report: no peer report${dir:+ in $dir}"
  exit 0
fi

# Known verdicts in the order they are listed; anything else comes after
# them (still before "agree"), and a line without peer and subject is
# shown as "malformed" under the peer "?".
awk -F'\t' '
  BEGIN { n = split("differ changed refused missing absent", order, " ")
          for (i = 1; i <= n; i++) rank[order[i]] = i }
  /^[[:space:]]*$/ { next }
  {
    sub(/\r$/, "")
    verdict = $1; peer = $2; subject = $3; detail = ""
    for (i = 4; i <= NF; i++) detail = detail (i > 4 ? " " : "") $i
    if (NF < 3 || verdict == "" || peer == "") {
      detail = FILENAME ": " $0; verdict = "malformed"; peer = "?"; subject = ""
    }
    r = (verdict == "agree") ? 99 : ((verdict in rank) ? rank[verdict] : 50)
    printf "%s\t%02d\t%08d\t%s\t%s\t%s\n", peer, r, NR, verdict, subject, detail
  }' "${files[@]}" |
  LC_ALL=C sort -t "$(printf '\t')" -k1,1 -k2,2n -k3,3n |
  awk -F'\t' -v files=${#files[@]} '
    { peer[NR] = $1; verdict[NR] = $4; subject[NR] = $5; detail[NR] = $6
      if (length($4) > wv) wv = length($4)
      s = length($5); if (s > 60) s = 60; if (s > ws) ws = s
      per[$1]++; if ($4 != "agree") odd[$1]++
      count[$4]++ }
    END {
      printf "== peer report: %d lines from %d tests\n", NR, files
      for (i = 1; i <= NR; i++) {
        if (i == 1 || peer[i] != peer[i - 1])
          printf "-- %s: %d line(s), %d not agree\n", peer[i], per[peer[i]], odd[peer[i]] + 0
        mark = (verdict[i] == "agree") ? " " : "!"
        line = sprintf("  %s %-" wv "s  %-" ws "s  %s", mark, verdict[i], subject[i], detail[i])
        sub(/[[:space:]]+$/, "", line)
        print line
      }
      n = split("agree differ changed refused missing absent", order, " ")
      out = ""
      for (i = 1; i <= n; i++) {
        out = out sprintf("%s%s %d", (i > 1 ? ", " : ""), order[i], count[order[i]] + 0)
        delete count[order[i]]
      }
      for (v in count) out = out sprintf(", %s %d", v, count[v])
      print "== peer verdicts: " out
    }'
exit 0
