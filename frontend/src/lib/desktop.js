// What the page can do only inside the desktop shell. Every operation waits for the shell's
// interface to load and turns a failure into a logged fallback, so screens call it without
// error handling of their own. Outside the shell getDesktopAPI answers null and loads nothing.
import { isDesktopApp } from './runtime.js'

const TAG = '[Desktop]'
let loading = null

function loadShell() {
  if (!loading) {
    loading = Promise.all([
      import('./shell/core.js'),
      import('./shell/event.js'),
      import('./shell/dialog.js'),
      import('./shell/opener.js'),
      import('./shell/window.js'),
    ])
      .then(([core, event, dialog, opener, win]) => ({ core, event, dialog, opener, win }))
      .catch((error) => {
        console.warn(`${TAG} Shell interface is not available:`, error)
        return null
      })
  }
  return loading
}

if (isDesktopApp()) loadShell()

const noop = () => {}

// Runs fn with the loaded shell; on absence or failure logs and answers the fallback.
async function withShell(name, fallback, fn) {
  const shell = await loadShell()
  if (!shell) return typeof fallback === 'function' ? fallback(null) : fallback
  try {
    return await fn(shell)
  } catch (error) {
    console.error(`${TAG} ${name} failed:`, error)
    return typeof fallback === 'function' ? fallback(error) : fallback
  }
}

const errorText = (error) => (error?.message ? error.message : String(error))

export const desktopAPI = {
  addDirectory: () =>
    withShell('addDirectory', null, async ({ dialog }) => {
      const chosen = await dialog.open({ directory: true, multiple: false, title: 'Select folder to watch' })
      return typeof chosen === 'string' && chosen ? chosen : null
    }),
  restartBackend: async () => {
    const shell = await loadShell()
    if (!shell) return { success: false }
    try {
      await shell.core.invoke('backend_restart')
      return { success: true }
    } catch (error) {
      console.error(`${TAG} restartBackend failed:`, error)
      return { success: false, error: errorText(error) }
    }
  },
  getVersion: () => withShell('getVersion', null, async ({ core }) => (await core.invoke('get_app_version')) ?? null),
  downloadUpdate: async () => null,
  installUpdate: async () => null,
  onUpdaterStatus: () => noop,
  startResizeDragging: (direction) => withShell('startResizeDragging', undefined, ({ win }) => win.startResizeDragging(direction)),
  onWindowResized: (callback) => withShell('onWindowResized', () => noop, ({ win }) => win.onResized(callback)),
  minimizeWindow: () => withShell('minimizeWindow', undefined, ({ win }) => win.minimize()),
  maximizeWindow: () =>
    withShell('maximizeWindow', false, async ({ win }) => {
      if (await win.isMaximized()) await win.unmaximize()
      else await win.maximize()
      return win.isMaximized()
    }),
  isMaximized: () => withShell('isMaximized', false, ({ win }) => win.isMaximized()),
  closeWindow: () => withShell('closeWindow', undefined, ({ win }) => win.close()),
  quitApp: () => withShell('quitApp', undefined, ({ core }) => core.invoke('quit_app')),
  // Start at login: the question answers false when it fails; a change throws, so the switch
  // shows the new state only once it holds.
  isAutostartEnabled: () =>
    withShell('isAutostartEnabled', false, async ({ core }) => Boolean(await core.invoke('autostart|is_enabled'))),
  setAutostart: async (enabled) => {
    const shell = await loadShell()
    if (!shell) throw new Error('Desktop shell is not available')
    await shell.core.invoke(enabled ? 'autostart|enable' : 'autostart|disable')
  },
  copyImageToClipboard: async (imageUrl) => {
    const shell = await loadShell()
    if (!shell) return { success: false, error: 'Desktop shell is not available' }
    try {
      return await shell.core.invoke('copy_image_to_clipboard', { imageUrl })
    } catch (error) {
      console.error(`${TAG} copyImageToClipboard failed:`, error)
      return { success: false, error: errorText(error) }
    }
  },
  // How far a directly opened file got in playing, for the shell's log. Failures are ignored.
  reportDirectFileStage: (stage) =>
    isDesktopApp() ? withShell('reportDirectFileStage', undefined, ({ core }) => core.invoke('report_direct_file_stage', { stage })) : Promise.resolve(),
  // The one operation whose failure reaches the caller: the player must know.
  updateSvpManagerPlayback: async (update) => {
    const shell = await loadShell()
    if (!shell) throw new Error('Desktop shell is not available')
    await shell.core.invoke('update_svp_manager_playback', { update })
  },
  subscribeToSvpManager: async ({ onFilterChanged, onPaused } = {}) => {
    const shell = await loadShell()
    if (!shell) return noop
    const offs = []
    try {
      if (onFilterChanged) offs.push(await shell.event.listen('svp-manager-filter-changed', (e) => onFilterChanged(e?.payload)))
      if (onPaused) offs.push(await shell.event.listen('svp-manager-set-paused', (e) => onPaused(e?.payload)))
    } catch (error) {
      console.error(`${TAG} subscribeToSvpManager failed:`, error)
    }
    return () => offs.forEach((off) => off())
  },
}

export const getDesktopAPI = () => (isDesktopApp() ? desktopAPI : null)
export { isDesktopApp }
