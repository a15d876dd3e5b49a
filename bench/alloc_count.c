// An allocation-counting preload for a broker under measurement (bench/compare.sh
// with ALLOCS=1):   LD_PRELOAD=alloc_count.so ALLOC_COUNT_FILE=counts broker
// Every malloc, calloc, realloc and aligned allocation (operator new included, which
// allocates through malloc) adds one to a counter; SIGWINCH (which brokers leave
// alone, unlike the USR signals) appends "allocations <n>" to ALLOC_COUNT_FILE. The
// counter is shared by all threads, so the broker runs slower under it: count with it,
// never time.
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t n, size_t size);
extern void* __libc_realloc(void* p, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static atomic_ullong allocations;
static int out = -1;

static void counted(void) {
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
}

void* malloc(size_t size) {
    counted();
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
    counted();
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
    counted();
    return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    counted();
    void* p = __libc_memalign(alignment, size);
    if (p == NULL)
        return 12;  // ENOMEM
    *out = p;
    return 0;
}

// Only async-signal-safe calls: the digits are formatted by hand, written with write().
static void report(int signo) {
    (void)signo;
    char text[48] = "allocations ";
    char digits[24];
    unsigned long long n = atomic_load_explicit(&allocations, memory_order_relaxed);
    int len = 0;
    do {
        digits[len++] = (char)('0' + n % 10);
        n /= 10;
    } while (n > 0);
    size_t at = strlen(text);
    while (len > 0)
        text[at++] = digits[--len];
    text[at++] = '\n';
    ssize_t ignored = write(out, text, at);
    (void)ignored;
}

__attribute__((constructor)) static void install(void) {
    const char* path = getenv("ALLOC_COUNT_FILE");
    out = path && *path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666) : -1;
    if (out < 0)
        out = STDERR_FILENO;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = report;
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, NULL);
}
