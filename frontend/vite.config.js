import { defineConfig } from 'vite'
import react from '@vitejs/plugin-react'

// The gallery's first page is asked for by a small entry of its own (src/firstPageEntry.js) that
// the page loads "async" before the interface's entry: it runs as soon as it has arrived, while
// the larger entry is still loading. The built page names it by its hashed file.
const FIRST_PAGE_ENTRY = 'firstPage'
function firstPageEntry() {
  return {
    name: 'mirrowdale-first-page-entry',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, { bundle }) {
        const chunk = Object.values(bundle ?? {}).find((c) => c.type === 'chunk' && c.isEntry && c.name === FIRST_PAGE_ENTRY)
        if (!chunk) throw new Error('the first-page entry is missing from the bundle')
        return [{ tag: 'script', attrs: { type: 'module', async: true, crossorigin: true, src: `/${chunk.fileName}` }, injectTo: 'head-prepend' }]
      },
    },
  }
}

// The built folder is embedded into the program and also served from disk by the HTTP server.
// The page is the answer for every address of the interface ("/settings", "/collections/1"), so
// it names its files from the root ("/assets/..."): a relative name would be looked up below the
// nested address and answered with the page itself. Names carry a content hash, and nothing is
// inlined as a script (the window's content-security policy admits scripts by origin only).
export default defineConfig({
  base: '/',
  plugins: [react(), firstPageEntry()],
  server: {
    port: 5210,
    strictPort: true,
    proxy: { '/api': 'http://127.0.0.1:8790', '/health': 'http://127.0.0.1:8790' },
  },
  preview: { port: 5210, strictPort: false },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    // hls.js alone is larger than the default warning size; it loads only for HLS playback.
    chunkSizeWarningLimit: 650,
    rolldownOptions: {
      input: { index: 'index.html', [FIRST_PAGE_ENTRY]: 'src/firstPageEntry.js' },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        // The largest libraries of the interface's entry are files of their own, so that the
        // browser parses them side by side while they arrive, each on a thread of its own: one
        // file is parsed by one thread, which held up the start by tens of milliseconds.
        codeSplitting: {
          groups: [
            { name: 'react-dom', test: /node_modules[\\/](react-dom|scheduler)[\\/]/ },
            { name: 'router', test: /node_modules[\\/]react-router[\\/]/ },
            { name: 'axios', test: /node_modules[\\/]axios[\\/]/ },
          ],
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{js,jsx}'],
  },
})
