/* The flat C interface of the Halvex host library (liborvane.so).
 *
 * Objects are opaque pointers owned by the caller and released by their family's free
 * function. Failures return null, false, -1 (or -2 for a null argument where a function
 * distinguishes it) and are logged with the function's name as prefix. Null arguments never
 * crash. Buffers handed to C are released with free_buffer. A fatal error inside a function
 * ends the process rather than unwinding into the caller. */
#ifndef ORVANE_ORVANE_H
#define ORVANE_ORVANE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ORVANE_API __attribute__((visibility("default")))
#else
#define ORVANE_API
#endif

/* Seen from C++, no function of this interface throws: a fatal error ends the process. */
#ifdef __cplusplus
#define ORVANE_NOEXCEPT noexcept
#else
#define ORVANE_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Logging ------------------------------------------------------------------------------ */

/* Installs the process-wide logger: one line per record on standard error, default level
 * info, overridden by the directives in the environment variable ORVANE_LOG (for example
 * "warn,halvex_receiver=debug"). Call it once, early; a later call logs a warning and leaves
 * the installed logger as it is. Nothing is logged before the first call. */
ORVANE_API void orvane_log_init_c(void) ORVANE_NOEXCEPT;

/* ---- Client configuration (halvex_config_) -------------------------------------------- */
/* @@config */

/* ---- Frame recording (orvane_recorder_) ------------------------------------------------- */
/* @@recorder */

/* ---- Frame playback (orvane_playback_) -------------------------------------------------- */
/* @@playback */

/* ---- UDP sender and receiver ------------------------------------------------------------ */
/* @@udp */

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_ORVANE_H */
