// Pasting the clipboard's picture into a watched directory, with a toast for how it went.
import { uploadImage } from '../lib/api.js'
import { pastedImageFile } from '../lib/clipboard.js'
import toast from '../lib/toast.js'

// `onPasted` runs once the server has the picture; `describe` words a failure for its toast.
export async function pasteImageInto(directoryId, onPasted, describe) {
  try {
    const file = await pastedImageFile()
    if (!file) {
      toast.error('No image found in clipboard')
      return
    }
    await uploadImage(file, directoryId)
    toast.success('Image pasted!')
    onPasted?.()
  } catch (error) {
    toast.error(`Failed to paste image: ${describe(error)}`)
  }
}
