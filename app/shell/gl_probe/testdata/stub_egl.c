/* A stand-in libEGL.so.1 for the probe tests.
 *
 * In a probe child (QUILLORY_GL_PROBE set) the nine calls of the probe are
 * answered here, steered by the environment: STUB_EGL_RENDERER is what
 * glGetString (found through eglGetProcAddress) reports; STUB_EGL_HANG makes
 * eglInitialize never return; STUB_EGL_ATTEMPTS names a file that gets one
 * line per probe child reaching eglInitialize, and STUB_EGL_HANG_FIRST=N
 * (with it) makes the first N of them hang there; STUB_EGL_NO_DISPLAY makes
 * eglGetDisplay fail;
 * STUB_GLES_PATH names a libGLESv2.so.2 loaded before the probe asks for one,
 * so the probe finds it by name while the rest of the program keeps the
 * system's.
 *
 * Anywhere else (the app's own GTK and WebKit) every call goes to the
 * system's libEGL, so the whole program can run with this library on its
 * search path. */
#define _GNU_SOURCE
#include <EGL/egl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int dummy;

static int probe_mode(void) { return getenv("QUILLORY_GL_PROBE") != NULL; }

/* Deep binding keeps the system's library on its own symbols rather than these
 * of the same names; a sanitized program cannot have it, and its calls go
 * through here too. */
#ifdef STUB_WITHOUT_DEEPBIND
#define REAL_EGL_FLAGS (RTLD_NOW | RTLD_LOCAL)
#else
#define REAL_EGL_FLAGS (RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND)
#endif

static void* real_symbol(const char* name) {
  static void* lib;
  if (lib == NULL) lib = dlopen(QUILLORY_REAL_EGL, REAL_EGL_FLAGS);
  void* sym = lib != NULL ? dlsym(lib, name) : NULL;
  if (sym == NULL) {
    fprintf(stderr, "stub libEGL: %s not in %s\n", name, QUILLORY_REAL_EGL);
    abort();
  }
  return sym;
}

#define REAL(name, type) ((type)real_symbol(#name))

__attribute__((constructor)) static void preload_gles(void) {
  const char* gles = getenv("STUB_GLES_PATH");
  if (probe_mode() && gles != NULL) dlopen(gles, RTLD_NOW | RTLD_GLOBAL);
}

static const unsigned char* stub_get_string(unsigned int name) {
  const char* r = getenv("STUB_EGL_RENDERER");
  if (name != 0x1F01) return NULL;
  return (const unsigned char*)(r ? r : "llvmpipe (LLVM 15.0.6, 256 bits)");
}

EGLAPI EGLDisplay EGLAPIENTRY eglGetDisplay(EGLNativeDisplayType native) {
  if (!probe_mode()) return REAL(eglGetDisplay, EGLDisplay (*)(EGLNativeDisplayType))(native);
  return getenv("STUB_EGL_NO_DISPLAY") ? EGL_NO_DISPLAY : (EGLDisplay)&dummy;
}
/* Counts this child in STUB_EGL_ATTEMPTS; its number (1 for the first), or 0
 * without the file. */
static long count_attempt(void) {
  const char* path = getenv("STUB_EGL_ATTEMPTS");
  if (path == NULL) return 0;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  struct stat st;
  long n = write(fd, "x\n", 2) == 2 && fstat(fd, &st) == 0 ? (long)(st.st_size / 2) : 0;
  close(fd);
  return n;
}

EGLAPI EGLBoolean EGLAPIENTRY eglInitialize(EGLDisplay d, EGLint* major, EGLint* minor) {
  if (!probe_mode()) return REAL(eglInitialize, EGLBoolean (*)(EGLDisplay, EGLint*, EGLint*))(d, major, minor);
  const long attempt = count_attempt();
  const char* hang_first = getenv("STUB_EGL_HANG_FIRST");
  const int hang = getenv("STUB_EGL_HANG") != NULL || (hang_first != NULL && attempt <= atol(hang_first));
  while (hang) pause();
  return EGL_TRUE;
}
EGLAPI EGLBoolean EGLAPIENTRY eglBindAPI(EGLenum api) {
  if (!probe_mode()) return REAL(eglBindAPI, EGLBoolean (*)(EGLenum))(api);
  return api == EGL_OPENGL_ES_API;
}
EGLAPI EGLBoolean EGLAPIENTRY eglChooseConfig(EGLDisplay d, const EGLint* attrs, EGLConfig* configs, EGLint size,
                                              EGLint* count) {
  if (!probe_mode()) {
    return REAL(eglChooseConfig, EGLBoolean (*)(EGLDisplay, const EGLint*, EGLConfig*, EGLint, EGLint*))(
        d, attrs, configs, size, count);
  }
  if (size > 0) configs[0] = (EGLConfig)&dummy;
  *count = 1;
  return EGL_TRUE;
}
EGLAPI EGLSurface EGLAPIENTRY eglCreatePbufferSurface(EGLDisplay d, EGLConfig c, const EGLint* a) {
  if (!probe_mode()) return REAL(eglCreatePbufferSurface, EGLSurface (*)(EGLDisplay, EGLConfig, const EGLint*))(d, c, a);
  return (EGLSurface)&dummy;
}
EGLAPI EGLContext EGLAPIENTRY eglCreateContext(EGLDisplay d, EGLConfig c, EGLContext s, const EGLint* a) {
  if (!probe_mode()) {
    return REAL(eglCreateContext, EGLContext (*)(EGLDisplay, EGLConfig, EGLContext, const EGLint*))(d, c, s, a);
  }
  return (EGLContext)&dummy;
}
EGLAPI EGLBoolean EGLAPIENTRY eglMakeCurrent(EGLDisplay d, EGLSurface r, EGLSurface w, EGLContext c) {
  if (!probe_mode()) return REAL(eglMakeCurrent, EGLBoolean (*)(EGLDisplay, EGLSurface, EGLSurface, EGLContext))(d, r, w, c);
  return EGL_TRUE;
}
EGLAPI __eglMustCastToProperFunctionPointerType EGLAPIENTRY eglGetProcAddress(const char* name) {
  if (!probe_mode()) {
    return REAL(eglGetProcAddress, __eglMustCastToProperFunctionPointerType (*)(const char*))(name);
  }
  return strcmp(name, "glGetString") == 0 ? (__eglMustCastToProperFunctionPointerType)stub_get_string : NULL;
}
EGLAPI EGLBoolean EGLAPIENTRY eglTerminate(EGLDisplay d) {
  if (!probe_mode()) return REAL(eglTerminate, EGLBoolean (*)(EGLDisplay))(d);
  return EGL_TRUE;
}
EGLAPI const char* EGLAPIENTRY eglQueryString(EGLDisplay dpy, EGLint name) {
  return REAL(eglQueryString, const char* (*)(EGLDisplay, EGLint))(dpy, name);
}

/* The rest of EGL 1.5, passed through. */
EGLAPI EGLBoolean EGLAPIENTRY eglCopyBuffers(EGLDisplay dpy, EGLSurface surface, EGLNativePixmapType target) { return REAL(eglCopyBuffers, EGLBoolean (*)(EGLDisplay dpy, EGLSurface surface, EGLNativePixmapType target))(dpy, surface, target); }
EGLAPI EGLSurface EGLAPIENTRY eglCreatePixmapSurface(EGLDisplay dpy, EGLConfig config, EGLNativePixmapType pixmap, const EGLint *attrib_list) { return REAL(eglCreatePixmapSurface, EGLSurface (*)(EGLDisplay dpy, EGLConfig config, EGLNativePixmapType pixmap, const EGLint *attrib_list))(dpy, config, pixmap, attrib_list); }
EGLAPI EGLSurface EGLAPIENTRY eglCreateWindowSurface(EGLDisplay dpy, EGLConfig config, EGLNativeWindowType win, const EGLint *attrib_list) { return REAL(eglCreateWindowSurface, EGLSurface (*)(EGLDisplay dpy, EGLConfig config, EGLNativeWindowType win, const EGLint *attrib_list))(dpy, config, win, attrib_list); }
EGLAPI EGLBoolean EGLAPIENTRY eglDestroyContext(EGLDisplay dpy, EGLContext ctx) { return REAL(eglDestroyContext, EGLBoolean (*)(EGLDisplay dpy, EGLContext ctx))(dpy, ctx); }
EGLAPI EGLBoolean EGLAPIENTRY eglDestroySurface(EGLDisplay dpy, EGLSurface surface) { return REAL(eglDestroySurface, EGLBoolean (*)(EGLDisplay dpy, EGLSurface surface))(dpy, surface); }
EGLAPI EGLBoolean EGLAPIENTRY eglGetConfigAttrib(EGLDisplay dpy, EGLConfig config, EGLint attribute, EGLint *value) { return REAL(eglGetConfigAttrib, EGLBoolean (*)(EGLDisplay dpy, EGLConfig config, EGLint attribute, EGLint *value))(dpy, config, attribute, value); }
EGLAPI EGLBoolean EGLAPIENTRY eglGetConfigs(EGLDisplay dpy, EGLConfig *configs, EGLint config_size, EGLint *num_config) { return REAL(eglGetConfigs, EGLBoolean (*)(EGLDisplay dpy, EGLConfig *configs, EGLint config_size, EGLint *num_config))(dpy, configs, config_size, num_config); }
EGLAPI EGLDisplay EGLAPIENTRY eglGetCurrentDisplay(void) { return REAL(eglGetCurrentDisplay, EGLDisplay (*)(void))(); }
EGLAPI EGLSurface EGLAPIENTRY eglGetCurrentSurface(EGLint readdraw) { return REAL(eglGetCurrentSurface, EGLSurface (*)(EGLint readdraw))(readdraw); }
EGLAPI EGLint EGLAPIENTRY eglGetError(void) { return REAL(eglGetError, EGLint (*)(void))(); }
EGLAPI EGLBoolean EGLAPIENTRY eglQueryContext(EGLDisplay dpy, EGLContext ctx, EGLint attribute, EGLint *value) { return REAL(eglQueryContext, EGLBoolean (*)(EGLDisplay dpy, EGLContext ctx, EGLint attribute, EGLint *value))(dpy, ctx, attribute, value); }
EGLAPI EGLBoolean EGLAPIENTRY eglQuerySurface(EGLDisplay dpy, EGLSurface surface, EGLint attribute, EGLint *value) { return REAL(eglQuerySurface, EGLBoolean (*)(EGLDisplay dpy, EGLSurface surface, EGLint attribute, EGLint *value))(dpy, surface, attribute, value); }
EGLAPI EGLBoolean EGLAPIENTRY eglSwapBuffers(EGLDisplay dpy, EGLSurface surface) { return REAL(eglSwapBuffers, EGLBoolean (*)(EGLDisplay dpy, EGLSurface surface))(dpy, surface); }
EGLAPI EGLBoolean EGLAPIENTRY eglWaitGL(void) { return REAL(eglWaitGL, EGLBoolean (*)(void))(); }
EGLAPI EGLBoolean EGLAPIENTRY eglWaitNative(EGLint engine) { return REAL(eglWaitNative, EGLBoolean (*)(EGLint engine))(engine); }
EGLAPI EGLBoolean EGLAPIENTRY eglBindTexImage(EGLDisplay dpy, EGLSurface surface, EGLint buffer) { return REAL(eglBindTexImage, EGLBoolean (*)(EGLDisplay dpy, EGLSurface surface, EGLint buffer))(dpy, surface, buffer); }
EGLAPI EGLBoolean EGLAPIENTRY eglReleaseTexImage(EGLDisplay dpy, EGLSurface surface, EGLint buffer) { return REAL(eglReleaseTexImage, EGLBoolean (*)(EGLDisplay dpy, EGLSurface surface, EGLint buffer))(dpy, surface, buffer); }
EGLAPI EGLBoolean EGLAPIENTRY eglSurfaceAttrib(EGLDisplay dpy, EGLSurface surface, EGLint attribute, EGLint value) { return REAL(eglSurfaceAttrib, EGLBoolean (*)(EGLDisplay dpy, EGLSurface surface, EGLint attribute, EGLint value))(dpy, surface, attribute, value); }
EGLAPI EGLBoolean EGLAPIENTRY eglSwapInterval(EGLDisplay dpy, EGLint interval) { return REAL(eglSwapInterval, EGLBoolean (*)(EGLDisplay dpy, EGLint interval))(dpy, interval); }
EGLAPI EGLenum EGLAPIENTRY eglQueryAPI(void) { return REAL(eglQueryAPI, EGLenum (*)(void))(); }
EGLAPI EGLSurface EGLAPIENTRY eglCreatePbufferFromClientBuffer(EGLDisplay dpy, EGLenum buftype, EGLClientBuffer buffer, EGLConfig config, const EGLint *attrib_list) { return REAL(eglCreatePbufferFromClientBuffer, EGLSurface (*)(EGLDisplay dpy, EGLenum buftype, EGLClientBuffer buffer, EGLConfig config, const EGLint *attrib_list))(dpy, buftype, buffer, config, attrib_list); }
EGLAPI EGLBoolean EGLAPIENTRY eglReleaseThread(void) { return REAL(eglReleaseThread, EGLBoolean (*)(void))(); }
EGLAPI EGLBoolean EGLAPIENTRY eglWaitClient(void) { return REAL(eglWaitClient, EGLBoolean (*)(void))(); }
EGLAPI EGLContext EGLAPIENTRY eglGetCurrentContext(void) { return REAL(eglGetCurrentContext, EGLContext (*)(void))(); }
EGLAPI EGLSync EGLAPIENTRY eglCreateSync(EGLDisplay dpy, EGLenum type, const EGLAttrib *attrib_list) { return REAL(eglCreateSync, EGLSync (*)(EGLDisplay dpy, EGLenum type, const EGLAttrib *attrib_list))(dpy, type, attrib_list); }
EGLAPI EGLBoolean EGLAPIENTRY eglDestroySync(EGLDisplay dpy, EGLSync sync) { return REAL(eglDestroySync, EGLBoolean (*)(EGLDisplay dpy, EGLSync sync))(dpy, sync); }
EGLAPI EGLint EGLAPIENTRY eglClientWaitSync(EGLDisplay dpy, EGLSync sync, EGLint flags, EGLTime timeout) { return REAL(eglClientWaitSync, EGLint (*)(EGLDisplay dpy, EGLSync sync, EGLint flags, EGLTime timeout))(dpy, sync, flags, timeout); }
EGLAPI EGLBoolean EGLAPIENTRY eglGetSyncAttrib(EGLDisplay dpy, EGLSync sync, EGLint attribute, EGLAttrib *value) { return REAL(eglGetSyncAttrib, EGLBoolean (*)(EGLDisplay dpy, EGLSync sync, EGLint attribute, EGLAttrib *value))(dpy, sync, attribute, value); }
EGLAPI EGLImage EGLAPIENTRY eglCreateImage(EGLDisplay dpy, EGLContext ctx, EGLenum target, EGLClientBuffer buffer, const EGLAttrib *attrib_list) { return REAL(eglCreateImage, EGLImage (*)(EGLDisplay dpy, EGLContext ctx, EGLenum target, EGLClientBuffer buffer, const EGLAttrib *attrib_list))(dpy, ctx, target, buffer, attrib_list); }
EGLAPI EGLBoolean EGLAPIENTRY eglDestroyImage(EGLDisplay dpy, EGLImage image) { return REAL(eglDestroyImage, EGLBoolean (*)(EGLDisplay dpy, EGLImage image))(dpy, image); }
EGLAPI EGLDisplay EGLAPIENTRY eglGetPlatformDisplay(EGLenum platform, void *native_display, const EGLAttrib *attrib_list) { return REAL(eglGetPlatformDisplay, EGLDisplay (*)(EGLenum platform, void *native_display, const EGLAttrib *attrib_list))(platform, native_display, attrib_list); }
EGLAPI EGLSurface EGLAPIENTRY eglCreatePlatformWindowSurface(EGLDisplay dpy, EGLConfig config, void *native_window, const EGLAttrib *attrib_list) { return REAL(eglCreatePlatformWindowSurface, EGLSurface (*)(EGLDisplay dpy, EGLConfig config, void *native_window, const EGLAttrib *attrib_list))(dpy, config, native_window, attrib_list); }
EGLAPI EGLSurface EGLAPIENTRY eglCreatePlatformPixmapSurface(EGLDisplay dpy, EGLConfig config, void *native_pixmap, const EGLAttrib *attrib_list) { return REAL(eglCreatePlatformPixmapSurface, EGLSurface (*)(EGLDisplay dpy, EGLConfig config, void *native_pixmap, const EGLAttrib *attrib_list))(dpy, config, native_pixmap, attrib_list); }
EGLAPI EGLBoolean EGLAPIENTRY eglWaitSync(EGLDisplay dpy, EGLSync sync, EGLint flags) { return REAL(eglWaitSync, EGLBoolean (*)(EGLDisplay dpy, EGLSync sync, EGLint flags))(dpy, sync, flags); }
