'use strict';

// Errors cross threads as plain objects: these keep what the addon's errors carry.
const kFields = ['name', 'code', 'errno', 'syscall', 'path', 'damaged'];

function plain(e) {
  const o = { message: e.message };
  for (const k of kFields) if (e[k] !== undefined) o[k] = e[k];
  return o;
}

function revive(o) {
  const err = new Error(o.message);
  for (const k of kFields) if (o[k] !== undefined && k !== 'name') err[k] = o[k];
  if (o.name && o.name !== 'Error') Object.defineProperty(err, 'name', { value: o.name, enumerable: false, writable: true, configurable: true });
  return err;
}

module.exports = { plain, revive };
