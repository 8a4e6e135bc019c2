#!/usr/bin/env bash
# Hostile input in CI: a short mutation campaign over every format, patcher
# and form under a 2 GiB address-space limit (scripts/mutate.js; no process
# may end, every call must settle with a result or a coded Error). The
# round-trip fuzz target of the diff side runs with the others in
# fuzz/run.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
node scripts/mutate.js 1500 2097152 "${ZELTAMEND_MUTATE_SEED:-20270101}"
