# Wine for the scripts that run Windows programs; sourced, not run.
#   wine_start PREFIX LOG_DIR   finds wine64 and wineserver ($wine, $wineserver),
#                               exports a quiet environment without a display
#                               for the prefix PREFIX, creates the prefix when
#                               missing, and keeps a wineserver of that prefix
#                               running until wine_stop
#   wine_stop                   ends every Wine process of the prefix, when
#                               wine_start started its server
# Only the prefix given is touched: Wine servers of other prefixes (other
# worktrees, other users) are left alone.

# Debian's wine64 package ships its binaries under /usr/lib/wine; the
# /usr/bin names come only with the optional wine package.
find_wine_tool() {
  local name
  for name in "$@"; do
    if [ -x "/usr/lib/wine/$name" ]; then echo "/usr/lib/wine/$name"; return 0; fi
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
  done
  return 1
}

wine_server_started=false

wine_start() {
  local prefix=$1 logs=$2
  wine=$(find_wine_tool wine64 wine) || { echo "wine64 not found (scripts/bootstrap installs it)" >&2; return 1; }
  wineserver=$(find_wine_tool wineserver64 wineserver) || { echo "wineserver not found" >&2; return 1; }
  export WINEPREFIX=$prefix
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  mkdir -p "$logs"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "creating the Wine prefix in $WINEPREFIX"
    "$wine" wineboot --init >"$logs/wineboot.log" 2>&1 || { cat "$logs/wineboot.log"; return 1; }
    "$wineserver" -w
    [ -f "$WINEPREFIX/system.reg" ] || { cat "$logs/wineboot.log"; echo "the Wine prefix was not created" >&2; return 1; }
  fi
  # A persistent server for the length of the run: without it every program
  # pays for a full Wine start-up. One already running is left to its owner.
  if "$wineserver" -p >/dev/null 2>&1 </dev/null; then wine_server_started=true; fi
  # Wine's background processes start with the first program and inherit its
  # output; started here, they do not hold a test's output open after it ends.
  "$wine" wineboot >/dev/null 2>&1 </dev/null || { echo "Wine does not start" >&2; return 1; }
}

wine_stop() {
  if [ "$wine_server_started" = true ]; then
    "$wineserver" -k 2>/dev/null || true
    wine_server_started=false
  fi
}
