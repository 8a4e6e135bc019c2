#!/usr/bin/env bash
# CI steps of the WebAssembly engine, after pack-smoke.sh (whose npm pack
# builds prebuilds/, the WebAssembly engine among them): the JavaScript
# suite on the WebAssembly backend, which also compares its bytes with the
# addon's (test/backends.test.js) and runs zeltamend/web in Chromium
# (test/web.test.js); then the packed module under Node.js 18, 20 and 22,
# Bun and Deno with both backends.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -f prebuilds/wasm/zeltamend.wasm ] || bash scripts/wasm-build.sh
ZELTAMEND_BACKEND=wasm node --test test/*.test.js
bash scripts/ci/runtimes.sh
