#!/usr/bin/env bash
# Runs a Windows program under wine for CTest and test discovery. The wine
# prefix and the server come from scripts/wine-env.sh when it was sourced;
# standard input is closed so that wine never waits on the terminal.
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY
exec wine "$@" </dev/null
