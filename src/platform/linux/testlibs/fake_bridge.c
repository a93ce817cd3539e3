/* Stand-in for the translation bridge: the four entry points. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Ignores its arguments and gives the same failure each time, as a heap copy that the caller
   releases with cv_free. */
char* cv_translate(const char* text, const char* from, const char* to, const char* alt) {
    (void)text; (void)from; (void)to; (void)alt;
    return strdup("{\"ok\":false,\"code\":\"failed\"}");
}
/* The loader test expects this 2 back, which shows the call reached the loaded library. */
int32_t cv_translate_status(const char* from, const char* to) { (void)from; (void)to; return 2; }
char* cv_translate_prepare(const char* from, const char* to, const char* title, const char* message) {
    (void)from; (void)to; (void)title; (void)message;
    return strdup("{\"ok\":false,\"code\":\"failed\"}");
}
void cv_free(char* r) { free(r); }
