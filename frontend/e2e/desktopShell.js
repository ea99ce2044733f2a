// A stand-in for the desktop window's shell bridge in front of the real test server: the shell's
// local server is `server`, and its protected credential store keeps what the page stores in
// window.__stored (kept across reloads of the page in sessionStorage).
export async function desktopShell(page, server) {
  await page.addInitScript((port) => {
    window.__MIRROWDALE_PORT__ = port
    const read = () => JSON.parse(sessionStorage.getItem('__stored') || '{}')
    Object.defineProperty(window, '__stored', { get: read })
    window.__MIRROWDALE_SHELL__ = {
      invoke: async (name, args) => {
        if (name === 'backend_health_check') return true
        if (name === 'backend_get_port') return port
        if (name === 'get_app_version') return '2.0.4'
        if (name === 'load_paired_server_credentials') return read()
        if (name === 'store_paired_server_credentials') sessionStorage.setItem('__stored', JSON.stringify(args.credentials))
        return null
      },
      listen: async () => () => {},
    }
  }, server.port)
}
