#!/bin/sh
# Runs a program in network and mount namespaces of its own (its resolver
# and loopback apart from the machine's); exit 77 (skipped) where that needs
# a privilege this user lacks. The outer namespaces are named in the
# environment: the program changes files only once it sees it is elsewhere.
if ! unshare --net --mount --propagation private true 2>/dev/null; then
  echo "no namespaces of our own here: skipped"
  exit 77
fi
VANTRELO_OUTER_NETNS=$(readlink /proc/self/ns/net)
VANTRELO_OUTER_MNTNS=$(readlink /proc/self/ns/mnt)
export VANTRELO_OUTER_NETNS VANTRELO_OUTER_MNTNS
exec unshare --net --mount --propagation private "$@"
