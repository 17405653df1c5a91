# Sourced: sets up a private 32-bit wine prefix and starts its wine server, so
# that Windows programs (tests, demo) run under wine from this shell.
#   source scripts/wine-env.sh      # wine_env_stop runs on exit (EXIT trap)
#   wine_env_stop                   # or stop earlier by hand
# Every wine process started from here shares this prefix and its server,
# which named pipes between two wine processes need.
#
# The wine server keeps open the descriptors it was started with; one that
# inherited CTest's pipe would make CTest wait for it after the last test.
# Hence it is started here first, with its descriptors redirected, and every
# later wine process finds it running.

export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
# No mono or gecko: no install prompt on the first boot.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY

if [[ -z "${WINEPREFIX:-}" ]]; then
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/vpbc-wine.XXXXXX")
  export WINEPREFIX
  VPBC_WINE_OWN_PREFIX=1
else
  VPBC_WINE_OWN_PREFIX=0
fi

wine_env_stop() {
  if [[ -n "${WINEPREFIX:-}" ]]; then
    wineserver -k </dev/null >/dev/null 2>&1 || true
    # wineserver -k returns at once; -w waits until the server has gone, so
    # that the prefix is no longer in use when it is removed.
    wineserver -w </dev/null >/dev/null 2>&1 || true
    if [[ "${VPBC_WINE_OWN_PREFIX:-0}" == 1 ]]; then
      rm -rf "$WINEPREFIX"
      unset WINEPREFIX
    fi
  fi
  trap - EXIT
}
trap wine_env_stop EXIT

wine_env_start() {
  wineserver -p </dev/null >/dev/null 2>&1
  # The first boot of a new prefix creates it (about 6 s).
  if ! wine cmd /c exit </dev/null >/dev/null 2>&1; then
    echo "wine-env: wine did not start in $WINEPREFIX" >&2
    return 1
  fi
}
wine_env_start
