/* Stand-in for the media library: every entry point the program binds, doing nothing. Built twice, once
   without cv_cam_listen, to prove that a library missing one entry point is not used at all. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static char* reply(const char* text) { return strdup(text); }

char* cv_media_probe(const char* path) { (void)path; return reply("{\"ok\":false,\"code\":\"failed\"}"); }
char* cv_media_convert(const char* job, int32_t (*progress)(void*, double), void* ctx) {
    (void)job; (void)progress; (void)ctx;
    return reply("{\"ok\":false,\"code\":\"failed\"}");
}
void cv_media_free(char* r) { free(r); }
void cv_bar_apply(int32_t enabled, int32_t collapsed, double seconds, void (*cb)(void*, int32_t), void* ctx) {
    (void)enabled; (void)collapsed; (void)seconds; (void)cb; (void)ctx;
}
int32_t cv_bar_collapsed(void) { return 0; }
char* cv_rec_start(const char* req) { (void)req; return reply("{\"ok\":false,\"code\":\"badJob\"}"); }
void cv_rec_pause(int32_t paused) { (void)paused; }
char* cv_rec_status(void) { return reply("{\"ok\":true}"); }
char* cv_rec_stop(void) { return reply("{\"ok\":false,\"code\":\"idle\"}"); }
char* cv_cam_show(const char* req) { (void)req; return reply("{\"ok\":false,\"code\":\"noCamera\"}"); }
void cv_cam_hide(void) {}
char* cv_cam_devices(void) { return reply("[]"); }
#ifndef KR_LEAVE_OUT_CAM_LISTEN
void cv_cam_listen(void (*cb)(void*, const char*), void* ctx) { (void)cb; (void)ctx; }
#endif
