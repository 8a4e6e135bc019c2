/* zmend_assert.h: fatal assertions for internal invariants.
 *
 * They guard calling errors and invariants that no input can reach; they stay
 * active in release builds, because a broken invariant in a patcher would
 * otherwise turn into a silent out-of-bounds access. */
#ifndef ZELTAMEND_ASSERT_H
#define ZELTAMEND_ASSERT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Prints "zeltamend: assert(expr) failed in function (file:line)" to
 * standard error and aborts the process. */
void zmend_assert_fail(const char* expr, const char* function, const char* file, int line);

#ifdef __cplusplus
}
#endif

#define zmend_assert(expr) \
    ((expr) ? (void)0 : zmend_assert_fail(#expr, __func__, __FILE__, __LINE__))

#endif /* ZELTAMEND_ASSERT_H */
