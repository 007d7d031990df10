#!/bin/sh
# Main program of the packed Python application: runs the bundled
# interpreter, which starts with the carried dynamic loader (pack
# --portable), so neither a python3 nor the libraries it needs have to exist
# on the machine.
here=${0%/*}
export PYTHONHOME="$here"
export PYTHONDONTWRITEBYTECODE=1
unset PYTHONPATH PYTHONSTARTUP PYTHONUSERBASE
exec "$here/bin/python3" -s "$here/app/main.py" "$@"
