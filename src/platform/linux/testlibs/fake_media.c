/* Stand-in for the media library: every entry point the program binds. Scriptable from a test through the
   fake_media_* functions: the reply each call answers (or null), the last argument each call received, and
   how often replies were freed. Built several times, each time without one of the thirteen entry points
   (KR_LEAVE_OUT = its position), to prove that a library missing any one of them is not used at all. */
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifndef KR_LEAVE_OUT
#ifdef KR_LEAVE_OUT_CAM_LISTEN
#define KR_LEAVE_OUT 12
#else
#define KR_LEAVE_OUT -1
#endif
#endif

enum { PROBE, CONVERT, REC_START, REC_STATUS, REC_STOP, CAM_SHOW, CAM_DEVICES, SLOTS };
static const char* slot_names[SLOTS] = {"probe", "convert", "rec_start", "rec_status", "rec_stop", "cam_show", "cam_devices"};
static const char* defaults[SLOTS] = {
    "{\"ok\":false,\"code\":\"failed\"}", "{\"ok\":false,\"code\":\"failed\"}", "{\"ok\":false,\"code\":\"badJob\"}",
    "{\"ok\":true}", "{\"ok\":false,\"code\":\"idle\"}", "{\"ok\":false,\"code\":\"noCamera\"}", "[]"};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char* scripted[SLOTS];
static int scripted_null[SLOTS];
static char* last_arg[SLOTS];
static int frees, replies, last_pause = -1;
static void (*cam_cb)(void*, const char*);
static void* cam_ctx;

static int slot_of(const char* name) {
    for (int i = 0; i < SLOTS; ++i)
        if (strcmp(name, slot_names[i]) == 0) return i;
    return -1;
}

static char* answer(int slot, const char* arg) {
    pthread_mutex_lock(&lock);
    free(last_arg[slot]);
    last_arg[slot] = arg ? strdup(arg) : NULL;
    char* r = NULL;
    if (!scripted_null[slot]) {
        r = strdup(scripted[slot] ? scripted[slot] : defaults[slot]);
        ++replies;
    }
    pthread_mutex_unlock(&lock);
    return r;
}

/* The test's handles. reply null: the call answers a null pointer. */
void fake_media_script(const char* name, const char* reply, int answer_null) {
    int s = slot_of(name);
    if (s < 0) return;
    pthread_mutex_lock(&lock);
    free(scripted[s]);
    scripted[s] = reply ? strdup(reply) : NULL;
    scripted_null[s] = answer_null;
    pthread_mutex_unlock(&lock);
}
/* A copy of the last argument, freed by the caller with free(); null when none. */
char* fake_media_last(const char* name) {
    int s = slot_of(name);
    if (s < 0) return NULL;
    pthread_mutex_lock(&lock);
    char* r = last_arg[s] ? strdup(last_arg[s]) : NULL;
    pthread_mutex_unlock(&lock);
    return r;
}
int fake_media_frees(void) { return __atomic_load_n(&frees, __ATOMIC_SEQ_CST); }
int fake_media_replies(void) { return __atomic_load_n(&replies, __ATOMIC_SEQ_CST); }
int fake_media_last_pause(void) { return last_pause; }
void fake_media_reset(void) {
    pthread_mutex_lock(&lock);
    for (int i = 0; i < SLOTS; ++i) {
        free(scripted[i]);
        free(last_arg[i]);
        scripted[i] = last_arg[i] = NULL;
        scripted_null[i] = 0;
    }
    frees = replies = 0;
    last_pause = -1;
    pthread_mutex_unlock(&lock);
}
/* Sends an event as the library would: the text lives only during the call. */
void fake_media_emit(const char* event) {
    if (!cam_cb) return;
    char* copy = event ? strdup(event) : NULL;
    cam_cb(cam_ctx, copy);
    if (copy) memset(copy, 'X', strlen(copy));
    free(copy);
}

#if KR_LEAVE_OUT != 0
char* cv_media_probe(const char* path) { return answer(PROBE, path); }
#endif
#if KR_LEAVE_OUT != 1
char* cv_media_convert(const char* job, int32_t (*progress)(void*, double), void* ctx) {
    (void)progress; (void)ctx;
    return answer(CONVERT, job);
}
#endif
#if KR_LEAVE_OUT != 2
void cv_media_free(char* r) {
    if (r) __atomic_add_fetch(&frees, 1, __ATOMIC_SEQ_CST);
    free(r);
}
#endif
#if KR_LEAVE_OUT != 3
void cv_bar_apply(int32_t enabled, int32_t collapsed, double seconds, void (*cb)(void*, int32_t), void* ctx) {
    (void)enabled; (void)collapsed; (void)seconds; (void)cb; (void)ctx;
}
#endif
#if KR_LEAVE_OUT != 4
int32_t cv_bar_collapsed(void) { return 0; }
#endif
#if KR_LEAVE_OUT != 5
char* cv_rec_start(const char* req) { return answer(REC_START, req); }
#endif
#if KR_LEAVE_OUT != 6
void cv_rec_pause(int32_t paused) { last_pause = paused; }
#endif
#if KR_LEAVE_OUT != 7
char* cv_rec_status(void) { return answer(REC_STATUS, NULL); }
#endif
#if KR_LEAVE_OUT != 8
char* cv_rec_stop(void) { return answer(REC_STOP, NULL); }
#endif
#if KR_LEAVE_OUT != 9
char* cv_cam_show(const char* req) { return answer(CAM_SHOW, req); }
#endif
#if KR_LEAVE_OUT != 10
void cv_cam_hide(void) {}
#endif
#if KR_LEAVE_OUT != 11
char* cv_cam_devices(void) { return answer(CAM_DEVICES, NULL); }
#endif
#if KR_LEAVE_OUT != 12
void cv_cam_listen(void (*cb)(void*, const char*), void* ctx) {
    cam_cb = cb;
    cam_ctx = ctx;
}
#endif
