#!/usr/bin/env node
'use strict';

// Ctrl-C stops the work, which removes what it was writing; a second one ends
// the process at once.
const controller = new AbortController();
process.once('SIGINT', () => {
  controller.abort();
  process.once('SIGINT', () => process.exit(130));
});

require('../lib/cli.js')
  .main(process.argv.slice(2), { signal: controller.signal })
  .then((status) => {
    process.exitCode = status;
  });
