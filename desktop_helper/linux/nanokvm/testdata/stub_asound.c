/* A libasound.so.2 without snd_pcm_wait: the loader must refuse the whole table. */
int snd_pcm_open(void** pcm, const char* name, int stream, int mode) { (void)pcm; (void)name; (void)stream; (void)mode; return -2; }
int snd_pcm_set_params(void* p, int f, int a, unsigned c, unsigned r, int s, unsigned l) { (void)p; (void)f; (void)a; (void)c; (void)r; (void)s; (void)l; return 0; }
long snd_pcm_writei(void* p, const void* b, unsigned long n) { (void)p; (void)b; return (long)n; }
long snd_pcm_readi(void* p, void* b, unsigned long n) { (void)p; (void)b; return (long)n; }
int snd_pcm_recover(void* p, int e, int s) { (void)p; (void)e; (void)s; return 0; }
int snd_pcm_start(void* p) { (void)p; return 0; }
int snd_pcm_close(void* p) { (void)p; return 0; }
