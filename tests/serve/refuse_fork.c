/* Preloaded into the server to play a limit on processes: fork is refused
 * (EAGAIN), and with PCD_TEST_THREADS=N so is every thread after the first N. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

pid_t fork(void) {
    errno = EAGAIN;
    return -1;
}

typedef int (*Create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
    static int made;
    const char *limit = getenv("PCD_TEST_THREADS");
    if (limit != NULL && __atomic_fetch_add(&made, 1, __ATOMIC_SEQ_CST) >= atoi(limit)) return EAGAIN;
    Create next = (Create)dlsym(RTLD_NEXT, "pthread_create");
    return next(thread, attr, start, arg);
}
