/* What the C test programs share: a check that prints "ok:" or "FAIL:" with its message and
 * counts failures (the program's exit status comes from `failures`), the monotonic clock in
 * seconds and a sleep in milliseconds. */
#ifndef ORVANE_TESTS_SUPPORT_C_CHECK_H
#define ORVANE_TESTS_SUPPORT_C_CHECK_H

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

static int failures = 0;

static void check(int ok, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  fprintf(stderr, ok ? "ok:   " : "FAIL: ");
  vfprintf(stderr, fmt, args);
  fprintf(stderr, "\n");
  va_end(args);
  if (!ok) ++failures;
}

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

#endif
