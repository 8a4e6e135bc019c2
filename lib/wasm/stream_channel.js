'use strict';

// The shared words between a PatchStreamHandle and its worker.
module.exports = {
  WAKE: 0,      // bumped, and notified, on every change below
  LENGTH: 1,    // bytes of diff in the slot; 0 once the worker has taken them
  ENDED: 2,     // no more diff follows what the slot holds
  CANCELLED: 3,
  GRANTS: 4,    // chunks of new data the worker may send
  CALLS: 5,     // calls the handle has had, for the worker to tell what it waits on
  kWords: 6,
  kSlotSize: 64 * 1024,
};
