#!/bin/sh
# Main program of the packed Node.js application: runs the bundled node,
# which starts with the carried dynamic loader (pack --portable), so neither
# node nor the libraries it needs have to exist on the machine.
here=${0%/*}
unset NODE_OPTIONS NODE_PATH
exec "$here/bin/node" "$here/app/index.js" "$@"
