#!/bin/sh
# Main program of the packed Node.js application: runs the bundled node
# through the bundled dynamic loader, so neither node nor the libraries it
# needs have to exist on the machine.
here=${0%/*}
unset NODE_OPTIONS NODE_PATH
exec "$here/.vandolin-lib/ld-linux-x86-64.so.2" "$here/bin/node" "$here/app/index.js" "$@"
