#!/bin/sh
# Runs a libFuzzer binary for a fixed time on a seed corpus made by a command.
# usage: run_fuzz.sh FUZZER SECONDS ARTIFACT_DIR SEED_COMMAND...
# The seed command gets the corpus directory as its last argument.
set -e
fuzzer=$1 seconds=$2 artifacts=$3
shift 3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/corpus" "$artifacts"
"$@" "$dir/corpus"
# Not exec: the trap must still remove the corpus folder. libFuzzer prints its
# seed ("INFO: Seed: N"); -seed=N replays a run.
status=0
"$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$dir/corpus" || status=$?
exit $status
