/* A stand-in libGLESv2.so.2: glGetString reports STUB_GLES_RENDERER. Built a
 * second time without STUB_WITH_GET_STRING, as a library that lacks it. */
#include <stdlib.h>

#ifdef STUB_WITH_GET_STRING
const unsigned char* glGetString(unsigned int name) {
  const char* r = getenv("STUB_GLES_RENDERER");
  if (name != 0x1F01) return NULL;
  return (const unsigned char*)(r ? r : "softpipe from gles");
}
#else
int stub_gles_without_get_string;
#endif
