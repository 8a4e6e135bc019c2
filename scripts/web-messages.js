'use strict';

// Writes web/messages.mjs, the argument messages of lib/messages.json as an
// ES module for zeltamend/web (a browser module cannot load the JSON the
// CommonJS side requires); test/web.test.js holds the file to them.
//
//   node scripts/web-messages.js
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const target = path.join(root, 'web', 'messages.mjs');

function webMessages() {
  const messages = JSON.parse(fs.readFileSync(path.join(root, 'lib', 'messages.json'), 'utf8'));
  return '// Made by scripts/web-messages.js from lib/messages.json: edit that file, then run it.\n' +
    `export default ${JSON.stringify(messages, null, 2)};\n`;
}

if (require.main === module) fs.writeFileSync(target, webMessages());

module.exports = { webMessages, target };
