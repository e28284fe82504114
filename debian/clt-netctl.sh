#!/bin/sh
# clt-netctl of the installed agent, whose root is /var/lib/clt-net-agent
# (the program in /usr/lib/clt-net-agent/bin cannot tell it from its own
# folder).  An explicit --home, --help and --version go through as given.
case "$1" in
--home | -h | --help | --version) exec /usr/lib/clt-net-agent/bin/clt-netctl "$@" ;;
esac
exec /usr/lib/clt-net-agent/bin/clt-netctl --home /var/lib/clt-net-agent "$@"
