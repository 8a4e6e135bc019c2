#!/usr/bin/env node
'use strict';

// Ctrl-C, or SIGTERM (what timeout, systemd and CI send), stops the work,
// which removes what it was writing; a second one ends the process at once.
const controller = new AbortController();
for (const [signal, status] of [['SIGINT', 130], ['SIGTERM', 143]]) {
  process.once(signal, () => {
    controller.abort({ signal });
    process.once(signal, () => process.exit(status));
  });
}

require('../lib/cli.js')
  .main(process.argv.slice(2), { signal: controller.signal })
  .then((status) => {
    process.exitCode = status;
  });
