import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** The page is one prerendered shell rendered in the client only; the shell serves it from memory. */
export default {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: 'build', assets: 'build', strict: true }),
    files: {
      assets: 'web/static',
      lib: 'web/lib',
      routes: 'web/routes',
      appTemplate: 'web/app.html',
      errorTemplate: 'web/error.html',
      hooks: { client: 'web/hooks.client', server: 'web/hooks.server', universal: 'web/hooks' },
      params: 'web/params',
      serviceWorker: 'web/service-worker'
    },
    // Every window loads the page under the application origin with its own query, so asset
    // links are absolute and the client router's base path is the empty text.
    paths: { relative: false },
    serviceWorker: { register: false },
    prerender: { entries: ['/'] }
  }
};
