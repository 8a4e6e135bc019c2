'use strict';

// zeltamend-patch as npm ci builds it, or the one ZELTAMEND_PATCH_PROGRAM
// names (scripts/ci/wine.sh: the Windows build).
const path = require('node:path');

module.exports = process.env.ZELTAMEND_PATCH_PROGRAM || path.join(__dirname, '..', '..', 'build', 'programs', 'zeltamend-patch');
