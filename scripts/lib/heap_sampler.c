/* heap_sampler.c: preloaded by scripts/soak into the program it watches. Every
 * HEAP_SAMPLER_INTERVAL seconds (60 by default) a thread of its own appends glibc's malloc_info
 * to HEAP_SAMPLER_LOG, each report after a <sample seconds="N"/> line; the program is not
 * otherwise touched. */
#define _GNU_SOURCE
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static void sample(FILE* log, long seconds) {
    fprintf(log, "<sample seconds=\"%ld\"/>\n", seconds);
    malloc_info(0, log);
    fflush(log);
}

static void* sampler(void* arg) {
    FILE* log = (FILE*)arg;
    const char* every = getenv("HEAP_SAMPLER_INTERVAL");
    long interval = every ? atol(every) : 60;
    if (interval < 1) interval = 60;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    sample(log, 0);
    for (long next = interval;; next += interval) {
        /* Sleep to the next whole interval from the start, so the samples do not drift. */
        for (;;) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            long left = start.tv_sec + next - now.tv_sec;
            if (left <= 0) break;
            sleep((unsigned)left);
        }
        sample(log, next);
    }
    return NULL;
}

__attribute__((constructor)) static void start_sampler(void) {
    const char* path = getenv("HEAP_SAMPLER_LOG");
    if (!path || !*path) return;
    /* Only the program itself: a child it starts inherits the environment, not the sampler. */
    unsetenv("LD_PRELOAD");
    FILE* log = fopen(path, "ae");
    if (!log) return;
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&thread, &attr, sampler, log) != 0) fclose(log);
    pthread_attr_destroy(&attr);
}
