#!/usr/bin/env bash
# Starts or stops the Wine session the Windows tests share:
#   wine-session.sh start|stop
# The prefix (WINEPREFIX, in the build tree) is created on first use. The
# server is persistent for the length of the run and is started with its
# output on a log file: a server holding the test runner's pipes would stall
# every run that ends while it lives.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the prefix folder}"
log="$WINEPREFIX.log"
case "${1:-}" in
  start)
    mkdir -p "$WINEPREFIX"
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -p </dev/null >>"$log" 2>&1
    if ! wineboot -i </dev/null >>"$log" 2>&1; then
      cat "$log" >&2
      echo "wine-session: wineboot failed" >&2
      exit 1
    fi
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: wine-session.sh start|stop" >&2
    exit 2
    ;;
esac
