/* Loaded into pcdtool with LD_PRELOAD: makes the calls named in PCD_FAIL
 * (a comma-separated list of fork, link, renameat2) fail as a process limit
 * or a file system without hard links makes them fail. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int failing(const char *call) {
    const char *list = getenv("PCD_FAIL");
    if (list == NULL) return 0;
    size_t n = strlen(call);
    for (const char *p = strstr(list, call); p != NULL; p = strstr(p + 1, call))
        if ((p == list || p[-1] == ',') && (p[n] == '\0' || p[n] == ',')) return 1;
    return 0;
}

pid_t fork(void) {
    if (failing("fork")) {
        errno = EAGAIN;
        return -1;
    }
    pid_t (*real)(void) = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
    return real();
}

int link(const char *from, const char *to) {
    if (failing("link")) {
        errno = EPERM;
        return -1;
    }
    int (*real)(const char *, const char *) = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "link");
    return real(from, to);
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags) {
    if (failing("renameat2")) {
        errno = EINVAL;
        return -1;
    }
    int (*real)(int, const char *, int, const char *, unsigned int) =
        (int (*)(int, const char *, int, const char *, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    return real(fromDir, from, toDir, to, flags);
}
