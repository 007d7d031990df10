#!/bin/sh
# Main program of the packed Python application: runs the bundled
# interpreter through the bundled dynamic loader, so neither a python3 nor
# the libraries it needs have to exist on the machine.
here=${0%/*}
export PYTHONHOME="$here"
export PYTHONDONTWRITEBYTECODE=1
unset PYTHONPATH PYTHONSTARTUP PYTHONUSERBASE
exec "$here/.vandolin-lib/ld-linux-x86-64.so.2" "$here/bin/python3" -s "$here/app/main.py" "$@"
