'use strict';

// createDirectoryPatchStream(oldDir, outNewDir[, options]): a Writable that
// takes a directory diff's bytes and builds the new tree as they arrive,
// strictly forward, as patchDirectory does from a file: under a temporary
// name beside outNewDir, renamed into place once every checksum and the end
// record have matched. 'finish' comes once the tree is in place; a fault
// destroys the stream with its error and leaves nothing.
const { Writable } = require('node:stream');
const { messages, checkDirectoryPatchStreamOptions } = require('../surface.js');

function argumentError(message, code = 'ERR_INVALID_ARG_TYPE') {
  return Object.assign(new TypeError(message), { code });
}

class DirectoryPatchStream extends Writable {
  constructor(oldDir, outNewDir, { onProgress, signal }) {
    // A signal that aborts destroys the stream with an AbortError.
    super({ signal });
    const { Container, StreamSource } = require('./container.js');
    const { intoNewDirectory } = require('./patch.js');
    const { progress } = require('./progress.js');
    this._source = new StreamSource();
    this._stop = new AbortController();
    this._job = intoNewDirectory(oldDir, new Container(this._source), outNewDir,
      { signal: this._stop.signal, report: progress(onProgress) });
    this._job.catch((e) => this.destroy(e));
  }

  _write(chunk, encoding, cb) {
    this._source.push(chunk, cb);
  }

  _final(cb) {
    this._source.end();
    this._job.then(() => cb(), cb);
  }

  // Once the work has stopped and removed what it made.
  _destroy(err, cb) {
    this._stop.abort(err ?? undefined);
    this._source.close();
    this._job.then(() => cb(err), () => cb(err));
  }
}

function createDirectoryPatchStream(oldDir, outNewDir, options) {
  if (typeof oldDir !== 'string' || typeof outNewDir !== 'string') throw argumentError(messages.directoryPatchStreamPaths);
  // The system reads a path up to its first NUL: it would name another file.
  if (oldDir.includes('\0') || outNewDir.includes('\0')) {
    throw argumentError(messages.directoryPatchStreamPaths, 'ERR_INVALID_ARG_VALUE');
  }
  if (options !== undefined && (typeof options !== 'object' || options === null)) {
    throw argumentError(messages.directoryPatchStreamOptions);
  }
  const { onProgress, signal } = options === undefined ? {} : checkDirectoryPatchStreamOptions(options);
  return new DirectoryPatchStream(oldDir, outNewDir, { onProgress, signal });
}

module.exports = { createDirectoryPatchStream };
