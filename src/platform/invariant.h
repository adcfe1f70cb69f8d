// QX_INVARIANT: a check of a numbered invariant at the point that could break
// it, compiled in only with QX_CHECK_INVARIANTS (the sanitizer, fuzz and sweep
// builds). It lives in the lowest layer, for every layer above to use. A
// broken invariant stops at once, on the line that found it: the
// freestanding Windows DLL has no CRT to abort through, so it traps.
#pragma once

#if defined(QX_CHECK_INVARIANTS)
#define QX_INVARIANT(condition)             \
    do {                                    \
        if (!(condition)) __builtin_trap(); \
    } while (0)
#else
#define QX_INVARIANT(condition)     \
    do {                            \
        (void)sizeof(!(condition)); \
    } while (0)
#endif
