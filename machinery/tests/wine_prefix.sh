#!/bin/sh
# Makes the Wine prefix the tests share, before any of them runs, and starts
# its wineserver to outlive each program by 30 s, so that the tests' many
# short Wine runs do not each start one.
# usage: wine_prefix.sh PREFIX
export WINEPREFIX="$1" WINEDEBUG=-all

# wineserver starts only for a directory that exists. It fails when a server
# for this prefix already runs, which serves as well.
mkdir -p "$WINEPREFIX" || exit 1
# The server, and the programs wineboot leaves running, hold the files they
# were given open until they exit; ctest waits for the end of this test's
# output, which would come only when the server exits. They get others.
wineserver --persistent=30 </dev/null >/dev/null 2>&1
log="$WINEPREFIX/wineboot.log"
wineboot --init </dev/null >"$log" 2>&1
status=$?
cat "$log"
exit "$status"
