#!/bin/sh
# A demo task: works for a while, telling its output file what it does, and succeeds.
#   step.sh NAME SECONDS CAPTION
name=$1
seconds=$2
echo "$name: started ($3)"
half=$(awk "BEGIN { print $seconds / 2 }")
sleep "$half"
echo "$name: half way"
sleep "$half"
echo "$name: done"
