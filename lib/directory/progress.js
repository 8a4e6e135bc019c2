'use strict';

// Progress reports as the file functions give them: { phase, done, total },
// at most every 50 ms within a phase, its last with done === total.
function progress(onProgress, now = Date.now) {
  return {
    phase(name, total) {
      let done = 0;
      let last = 0;
      const tick = (n) => {
        done = Math.min(total, done + n);
        const t = now();
        if (onProgress && t - last >= 50) {
          last = t;
          onProgress({ phase: name, done, total });
        }
      };
      tick.end = () => {
        if (onProgress) onProgress({ phase: name, done: total, total });
      };
      return tick;
    },
  };
}

module.exports = { progress };
