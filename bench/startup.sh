#!/usr/bin/env bash
# Start-up time and memory of the real window on a virtual X display.
set -euo pipefail
build="${1:-$(cd "$(dirname "$0")/.." && pwd)/build}"
exec xvfb-run -a -s "-screen 0 1000x800x24" "$build/bench/startup_bench" "$build/app/tavroai" "${2:-15}"
