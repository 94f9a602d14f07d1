#!/bin/sh
# A task tool: greets, and exits with the code given as its second argument (default 0).
echo "hello from $1"
exit "${2:-0}"
