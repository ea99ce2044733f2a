// Copying media to the clipboard and reading pasted images, for the grid and the viewer. The
// desktop shell copies through its own command (the page cannot write images there itself).
import { getDesktopAPI } from './desktop.js'

export async function copyImage(url) {
  const desktop = getDesktopAPI()
  if (desktop) {
    const answer = await desktop.copyImageToClipboard(url)
    if (!answer?.success) throw new Error(answer?.error || 'copy failed')
    return
  }
  const blob = await (await fetch(url)).blob()
  await navigator.clipboard.write([new ClipboardItem({ [blob.type]: blob })])
}

// The first image of the clipboard as a file named after its type, or null.
export async function pastedImageFile() {
  const entries = await navigator.clipboard.read()
  for (const entry of entries) {
    const type = entry.types.find((t) => t.startsWith('image/'))
    if (!type) continue
    const blob = await entry.getType(type)
    const subtype = type.split('/')[1] || 'png'
    return new File([blob], `pasted-image.${subtype}`, { type })
  }
  return null
}
