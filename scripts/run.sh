#!/usr/bin/env bash
# Builds everything and runs the main job: a small Node program that plays the
# front end against libkavlo_desktop.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/build.sh
export KAVLO_BUILD_DIR="${KAVLO_BUILD_DIR:-$root/build}"
if [ "${1:-}" = "--meeting" ]; then
  # A short meeting recorded from a private sound server the job starts and stops.
  shift
  exec node tools/meeting-job.mjs "$@"
fi
exec node tools/main-job.mjs "$@"
