/* A libopus.so.0 without opus_encoder_destroy. Every load appends "load" to
   the file named by QUILLORY_STUB_LOG, so a test can count the loads. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void loaded(void) {
  const char* log = getenv("QUILLORY_STUB_LOG");
  if (log == NULL) return;
  FILE* f = fopen(log, "a");
  if (f == NULL) return;
  fputs("load\n", f);
  fclose(f);
}

void* opus_encoder_create(int fs, int channels, int application, int* error) { (void)fs; (void)channels; (void)application; *error = 0; return NULL; }
int opus_encode(void* st, const short* pcm, int n, unsigned char* out, int max) { (void)st; (void)pcm; (void)n; (void)out; (void)max; return -1; }
int opus_encoder_ctl(void* st, int request, ...) { (void)st; (void)request; return 0; }
