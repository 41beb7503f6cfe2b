import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The panel embeds the build tree and answers every path that is not a file with
// index.html, so the app is a pure client-side SPA with that fallback page. Every
// text file gets a .gz and a .br beside it, which the panel sends by Accept-Encoding.
const out = process.env.VESTRION_WEB_OUT || 'build';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', precompress: true, strict: true }),
    appDir: '_app',
    // One script per page, so a page loads only its own code.
    output: { bundleStrategy: 'split' }
  }
};

export default config;
