#!/bin/sh
# A demo task: looks for problems for a while, finds one, and fails with exit code 1.
#   check.sh NAME SECONDS CAPTION
name=$1
echo "$name: started ($3)"
sleep "$2"
echo "$name: src/parser.cpp:42: line longer than 100 characters"
echo "$name: 1 problem found"
exit 1
