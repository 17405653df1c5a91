#!/usr/bin/env bash
# Runs a Windows program under wine for CTest and test discovery. The wine
# prefix and the server come from scripts/wine-env.sh when it was sourced;
# standard input is closed so that wine never waits on the terminal.
#
# Under load, wine 8 now and then ends a finished program's Linux process by
# SIGKILL or SIGSEGV in its own teardown, after the program's last Windows
# code has run (seen about once in 300 test processes on two cores). Such an
# end is taken for what the program reported only when it is a GoogleTest
# run whose verdict line says every test passed and none failed; it is
# reported on standard error. A crash of our own code is a Windows exception
# (the process ends with an exception code such as 0xC0000005, not by a
# Linux signal), so it still fails, as does any failed or unfinished test.
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY

output=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -f "$output"' EXIT
status=0
wine "$@" </dev/null > >(tee "$output") || status=$?
# The output substitution may still be writing: wait for tee to finish.
wait
if ((status == 128 + 9 || status == 128 + 11)) &&
   grep -q '^\[  PASSED  \] ' "$output" && ! grep -q '^\[  FAILED  \] ' "$output"; then
  echo "wine-run: every test passed; wine ended the process by signal $((status - 128)) in its teardown" >&2
  exit 0
fi
exit "$status"
