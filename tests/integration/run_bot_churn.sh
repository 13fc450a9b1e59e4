#!/bin/sh
# The long churn run by hand: 500 zentra-bot exits against the demo server
# (CTest runs 30). Usage: tests/integration/run_bot_churn.sh [BUILD_DIR] [EXITS]
set -eu
build=${1:-build}
MERISK_CHURN_EXITS=${2:-500} exec "$build/tests/integration/tst_bot_exits" everyStopReachesTheService
