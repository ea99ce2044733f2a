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
        if (window.__phoneCommands?.[name]) return window.__phoneCommands[name](args)
        return null
      },
      listen: async () => () => {},
    }
  }, server.port)
}

// The phone app's page: its shell (with the phone's native server tests and handshake), the
// phone's user agent, its saved servers with their tokens, and its QR scanner, which answers
// whatever text the test put in window.__qrText.
export async function phoneApp(page, server, saved) {
  await page.addInitScript(({ port, saved }) => {
    Object.defineProperty(navigator, 'userAgent', { get: () => 'Mozilla/5.0 (Linux; Android 14; Pixel 8) Mirrowdale' })
    if (!localStorage.getItem('mirrowdale_servers')) {
      localStorage.setItem('mirrowdale_servers', JSON.stringify(saved.map(({ token, ...rest }) => rest)))
      sessionStorage.setItem('__stored', JSON.stringify(Object.fromEntries(saved.map((s) => [s.id, { token: s.token }]))))
    }
    window.AndroidQrScanner = { scan: (id) => setTimeout(() => window.__mirrowdaleQrScannerResolve(id, window.__qrText, null), 0) }
    window.__phoneCommands = {
      test_remote_server: async ({ url }) => ({ success: (await fetch(`${url}/api`)).ok }),
    }
  }, { port: server.port, saved })
  await desktopShell(page, server)
}
