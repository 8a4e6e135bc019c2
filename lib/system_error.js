'use strict';

// fs's errno and text of a system error code: libuv's number, the negated C
// library number on POSIX systems but not on Windows (ENOENT: -4058 there).
const { getSystemErrorMap } = require('node:util');

function systemErrorOf(code) {
  for (const [errno, [name, text]] of getSystemErrorMap()) if (name === code) return { errno, text };
  return { errno: undefined, text: 'failed' };
}

module.exports = { systemErrorOf };
