// Opens a link outside the page: through the desktop's default handler inside the shell, in a
// new tab elsewhere.
import { isDesktopApp } from './runtime.js'
import { loadOpener } from './shell/invoke.js'

export async function openExternal(url) {
  if (!isDesktopApp()) {
    window.open(url, '_blank', 'noopener,noreferrer')
    return
  }
  try {
    const opener = await loadOpener()
    await opener.openUrl(url)
  } catch (error) {
    console.error('[Desktop] Failed to open link:', error)
  }
}
