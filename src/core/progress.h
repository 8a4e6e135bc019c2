/* progress.h: how long work tells how far it has come, and is stopped.
 *
 * The loops that take time (the cover search, the compressor's input, the
 * verification's output, the patchers' output) call a zmend_TProgress with
 * the bytes of their stage done so far. Its answer false stops the work: a
 * patcher fails at once, as it would on a failed write; the diff side throws
 * std::runtime_error(zmend_kWorkStopped). Either way the caller asks the hook
 * whether it was stopped.
 */
#ifndef ZELTAMEND_PROGRESS_H
#define ZELTAMEND_PROGRESS_H

#include "core/streams.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The text of what the diff side throws when a hook said stop. */
#define zmend_kWorkStopped "The work was stopped."

/* The stages, in the order a diff goes through them. */
#define zmend_kStageMatching 0
#define zmend_kStageCompressing 1
#define zmend_kStageVerifying 2
#define zmend_kStagePatching 3

typedef struct zmend_TProgress {
    /* done of total bytes of stage; may be called from more than one thread
     * at once, and with done lower than before. False: stop. */
    zmend_BOOL (*report)(struct zmend_TProgress* progress, int stage, zmend_StreamPos_t done,
                         zmend_StreamPos_t total);
} zmend_TProgress;

/* An output that passes writes on to out and reports the end of each to
 * progress as done of total; a write fails without writing when the hook
 * says stop, which stops a patcher at once. read_writed is passed on. base
 * comes first; it must not be moved after init. */
typedef struct zmend_TProgressOutput {
    zmend_TStreamOutput base;
    const zmend_TStreamOutput* out;
    zmend_TProgress* progress;
    int stage;
    zmend_StreamPos_t total;
} zmend_TProgressOutput;
void zmend_TProgressOutput_init(zmend_TProgressOutput* self, const zmend_TStreamOutput* out,
                                zmend_TProgress* progress, int stage, zmend_StreamPos_t total);

#ifdef __cplusplus
}
#endif

#endif /* ZELTAMEND_PROGRESS_H */
