#!/usr/bin/env bash
# Explores every interleaving of the lock model with spin and fails on an
# assertion violation or an invalid end state (a deadlock).
# Usage: check_model.sh SPIN MODEL WORKDIR
set -euo pipefail
spin=$1 model=$2 work=$3
rm -rf "$work" && mkdir -p "$work" && cd "$work"
cp "$model" model.pml
"$spin" -a model.pml >/dev/null
cc -O2 -w -DSAFETY -DMEMLIM=4096 -o pan pan.c
./pan -m1000000 >pan.out 2>&1 || true
sed -n '/^State-vector/,/transitions/p' pan.out
if ! grep -q 'errors: 0$' pan.out; then
  grep -E 'pan:|error' pan.out | head -5
  echo "the model has an error; trail:"
  "$spin" -t -p model.pml | tail -40
  exit 1
fi
if grep -q 'search not completed\|max search depth too small' pan.out; then
  echo "the search did not cover the whole state space"
  exit 1
fi
echo "model ok: every interleaving explored"
