'use strict';

// What the command says when its work fails: what happened, naming the file
// as the user gave it, and what to do. Chosen by the Error's code from one
// table; the facts the command looked up after the failure (the diff's
// header, the old file's size) fill in the details. The library's own
// messages are never changed; an Error of no known code keeps its message.
const { getSystemErrorMap } = require('node:util');

const roles = { old: 'the old file', new: 'the new file', diff: 'the diff', out: 'the output' };

// "app.bin", or standard input or output for "-".
const shown = (file, role) => {
  if (file !== '-') return file;
  return role === 'out' ? 'standard output' : 'standard input';
};

// What to do about a system error, by its code and the role of its file.
const systemAdvice = {
  ENOENT: (role) => (role === 'out' ? 'check that the directory of the output exists' : 'check the path'),
  ENOTDIR: () => 'check the path: one of its folders is a file',
  EACCES: (role) => (role === 'out' ? 'check the permissions of the output and its directory' : 'check its permissions'),
  EPERM: (role) => (role === 'out' ? 'check the permissions of the output and its directory' : 'check its permissions'),
  EISDIR: () => 'name a file, not a directory',
  ENOSPC: () => 'free some space on the disk it is written to, or write the output elsewhere',
  EDQUOT: () => 'free some space within your quota, or write the output elsewhere',
  EROFS: () => 'write the output to a file system that is not read-only',
  EMFILE: () => 'raise the limit of open files (ulimit -n)',
  ELOOP: () => 'check the symbolic links on the path',
};

function systemError(e, ctx) {
  const role = ctx.roleOf(e) ?? 'out';
  const file = shown(ctx.files[role] ?? e.path, role);
  const [name, text] = getSystemErrorMap().get(e.errno) ?? [e.code, 'failed'];
  const verb = role === 'out' ? 'cannot write' : 'cannot read';
  return [`${verb} ${roles[role]} ${file}: ${text} [${name}]`, systemAdvice[name]?.(role)];
}

const again = 'fetch the diff again';
const rightOld = 'patch the old version the diff was made from, or get the whole new file';
const update = 'update zeltamend to a version that knows it';

// Each code: [what happened, what to do] for the failure e of a command
// whose files ctx.files names by role (old, new, diff, out).
const byCode = {
  ZELTAMEND_OLD_SIZE_MISMATCH: (e, { files, facts }) => {
    const sizes = facts.info && facts.oldSize !== undefined
      ? ` (the diff is for ${facts.info.oldSize} bytes, the file has ${facts.oldSize})` : '';
    return [`${shown(files.old)} is not the version the diff was made from: its size differs${sizes}`, rightOld];
  },
  ZELTAMEND_OLD_DATA_MISMATCH: (e, { files }) => [
    `${shown(files.old)} is not the version the diff was made from: it has the right size but other content ` +
    '(the diff\'s checksum record says so; nothing was written)', rightOld],
  ZELTAMEND_NEW_DATA_MISMATCH: (e, { files }) => [
    `the data made from ${shown(files.old)} and ${shown(files.diff)} is not the new version the diff's checksum ` +
    'record names: the diff was damaged or replaced on the way (the output was not written)', again],
  ZELTAMEND_CORRUPT_DIFF: (e, { files, facts }) => {
    const diff = shown(files.diff);
    if (e.damaged === 'checksumRecord') return [`${diff}: its checksum record is damaged`, again];
    if (files.diff === '-') {
      return [`the diff on standard input is truncated or damaged (${facts.received ?? 0} bytes arrived)`, again];
    }
    if (facts.info?.missingBytes > 0) {
      return [`${diff} is truncated: ${facts.info.missingBytes} bytes of its body are missing ` +
        `(it has ${facts.info.diffSize})`, again];
    }
    return [`${diff} is damaged: its body does not make the new data it declares`, again];
  },
  ZELTAMEND_INVALID_DIFF: (e, { files, facts }) => {
    const diff = shown(files.diff);
    if (facts.magic) {
      return [`${diff} is truncated or damaged: it starts as a ${facts.magic} diff, but its header cannot be read` +
        (facts.size !== undefined ? ` (${facts.size} bytes)` : ''), again];
    }
    return [`${diff} is not a zeltamend diff${facts.size !== undefined ? ` (${facts.size} bytes)` : ''}`,
      'check what was downloaded, or make the diff with zeltamend diff'];
  },
  ZELTAMEND_WINDOW_DIFF: (e, { files }) => [
    `${shown(files.diff)} is a window diff (ZELTAW26), which zeltamend patch does not apply`,
    'make the diff with zeltamend diff, whose formats it applies'],
  ZELTAMEND_UNKNOWN_COMPRESSOR: (e, { files, facts }) => [
    `${shown(files.diff)} is compressed with ${facts.info?.compressor ? `"${facts.info.compressor}"` : 'a compressor'}, ` +
    'which this version does not know', update],
  ZELTAMEND_UNKNOWN_CHECKSUM: (e, { files }) => [
    `${shown(files.diff)} has a checksum record of a kind this version does not know`, update],
  ZELTAMEND_OUT_OF_MEMORY: (e, { command }) => ['there is not enough memory for the work',
    command === 'diff' ? 'try --format window, or --max-memory with the memory there is' : 'close other programs'],
  ZELTAMEND_NO_CHECKSUM: (e, { files }) => [
    `${shown(files.diff)} carries no checksum record, which patch requires to refuse a wrong old file or result`,
    'apply it unchecked with --no-require-checksum if you trust it'],
  ZELTAMEND_MEMORY_LIMIT: (e, { files }) => [
    `${shown(files.diff)} ${e.message.replace(/^The diff /, '').replace(/\.$/, '').replace('maxMemory', '--max-memory')}`,
    'raise --max-memory, if the machine has that memory to give'],
  ZELTAMEND_INPUT_CHANGED: (e, ctx) => {
    const role = ctx.roleOf(e) ?? 'old';
    return [`${roles[role]} ${shown(ctx.files[role], role)} changed while it was read`,
      'run again once nothing writes to it'];
  },
  ZELTAMEND_NO_ADDON: (e) => [e.message],
  ZELTAMEND_VERIFY_FAILED: (e) => [`internal error: ${e.message}`, 'please report it, with the files if you can'],
  ZELTAMEND_INTERNAL_ERROR: (e) => [`internal error: ${e.message}`, 'please report it, with the files if you can'],
};

// The lines written to standard error for e.
function explain(e, ctx) {
  const [what, todo] = byCode[e.code]?.(e, ctx) ??
    (typeof e.errno === 'number' && e.syscall ? systemError(e, ctx) : [e.message]);
  const code = byCode[e.code] && !/^internal|^zeltamend:/.test(what) && e.code !== 'ZELTAMEND_NO_ADDON'
    ? ` [${e.code}]` : '';
  return `zeltamend: ${what}${code}\n${todo ? `zeltamend: ${todo}\n` : ''}`;
}

module.exports = { explain, byCode };
