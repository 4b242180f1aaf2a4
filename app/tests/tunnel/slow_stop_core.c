/* A stand-in for the proxy core whose stop takes a while (as a real stop may while its
 * connections close): shows whether a caller's event loop keeps running during a stop. */
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#define EXPORT __attribute__((visibility("default")))

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static bool g_running[65536];

static int64_t start(uint16_t id, const char *text)
{
    (void)text;
    pthread_mutex_lock(&g_mutex);
    g_running[id] = true;
    pthread_cond_broadcast(&g_cond);
    while (g_running[id])
        pthread_cond_wait(&g_cond, &g_mutex);
    pthread_mutex_unlock(&g_mutex);
    return 0;
}

static bool stop(uint16_t id)
{
    const struct timespec pause = {0, 800 * 1000 * 1000};
    nanosleep(&pause, NULL);
    pthread_mutex_lock(&g_mutex);
    const bool was = g_running[id];
    g_running[id] = false;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_mutex);
    return was;
}

EXPORT int64_t proxy_start(uint16_t id, const char *text) { return start(id, text); }
EXPORT bool proxy_stop(uint16_t id) { return stop(id); }
EXPORT int64_t fenwor_run_with_config_string(uint16_t id, const char *text) { return start(id, text); }
EXPORT bool fenwor_shutdown(uint16_t id) { return stop(id); }
