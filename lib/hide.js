'use strict';

// Makes an export non-enumerable, so that Object.keys of a module stays the
// seven functions. A plain `exports.name = ...` before it still lets an ES
// module import the name: the export scanner sees that assignment and not
// this call.
exports.hide = (target, name) => Object.defineProperty(target, name, { enumerable: false });
