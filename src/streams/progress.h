/* progress.h: how long work tells how far it has come, and is stopped.
 *
 * The loops that take time (the cover search, the compressor's input, the
 * verification's output, the patchers' output) call a zmend_TProgress with
 * the bytes of their stage done so far. Its answer false stops the work: the
 * loop then fails at once, as it would on a failed read or write, and its
 * caller asks the hook whether it was stopped. The streams below bring the
 * hook to any loop that reads or writes through a stream.
 */
#ifndef ZELTAMEND_PROGRESS_H
#define ZELTAMEND_PROGRESS_H

#include "streams/streams.h"

#ifdef __cplusplus
extern "C" {
#endif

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

/* An input that passes reads on to in and reports the end of each to
 * progress as done of total; a read fails without reading when the hook
 * says stop. base comes first; it must not be moved after init. */
typedef struct zmend_TProgressInput {
    zmend_TStreamInput base;
    const zmend_TStreamInput* in;
    zmend_TProgress* progress;
    int stage;
    zmend_StreamPos_t total;
} zmend_TProgressInput;
void zmend_TProgressInput_init(zmend_TProgressInput* self, const zmend_TStreamInput* in, zmend_TProgress* progress,
                               int stage, zmend_StreamPos_t total);

/* The same for an output; read_writed is passed on. */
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
