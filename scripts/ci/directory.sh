#!/usr/bin/env bash
# The directory diff's reader, fuzzed from real containers for a while
# (fuzz/directory_reader.js; its tests run with the others in npm test).
set -euo pipefail
cd "$(dirname "$0")/../.."
node fuzz/directory_reader.js "${1:-30}"
