#!/usr/bin/env bash
# Runs rwlock_torture for a fixed number of steps per thread: the same seed
# on one CPU and on two must give the same choices digest, another seed a
# different one; and so with try-spinners beside the workers.
# Usage: replay_test.sh PATH/TO/rwlock_torture
set -euo pipefail
tool=$1

digest() {
  local output
  output=$("$tool" --threads 6 --steps 3000 --seconds 100 "$@") || {
    echo "replay_test: rwlock_torture $* failed:" >&2
    echo "$output" >&2
    exit 1
  }
  sed -n 's/^choices digest: //p' <<<"$output"
}

# replayed WHAT ARGS...: the digest of seed 4242 with ARGS, the same on one
# CPU and on two.
replayed() {
  local what=$1 first second
  shift
  first=$(digest --seed 4242 --cpus 1 "$@")
  second=$(digest --seed 4242 --cpus 2 "$@")
  echo "$what, seed 4242 on one CPU: $first; on two: $second" >&2
  if [ -z "$first" ] || [ "$first" != "$second" ]; then
    echo "replay_test: the same seed gave different choices ($what)" >&2
    exit 1
  fi
  echo "$first"
}

workers=$(replayed "workers alone")
other=$(digest --seed 4243 --cpus 2)
echo "seed 4243: $other"
if [ "$workers" = "$other" ]; then
  echo "replay_test: two seeds gave the same choices" >&2
  exit 1
fi
spinners=$(replayed "with 2 try-spinners" --try-spinners 2)
if [ "$spinners" = "$workers" ]; then
  echo "replay_test: the try-spinners made no choices" >&2
  exit 1
fi
echo "replay ok"
