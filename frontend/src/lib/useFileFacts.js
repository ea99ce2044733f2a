// What the server reads from a media file on request, for the panels that show it: the
// dimensions, length and rate of the sidebar's item, and the size of the video in the SVP panel.
import { getFileDimensions, getFileInfo } from './api.js'
import { useLoaded } from './useLoaded.js'

// The item's measured dimensions (null until they come, or when the file cannot say).
export function useFileDimensions(item) {
  const [dims] = useLoaded(
    () => (item?.file_path ? getFileDimensions(item.file_path).then((answer) => (answer?.success ? answer : null)) : null),
    [item?.id, item?.file_path],
    { failure: 'Failed to fetch dimensions:' },
  )
  return dims
}

// The file's size in bytes, asked for while `wanted`; null until it comes or when unknown.
export function useFileSize(filePath, wanted) {
  const [size] = useLoaded(
    () => (wanted && filePath ? getFileInfo(filePath).then((info) => (Number.isFinite(Number(info?.size)) ? Number(info.size) : null)) : null),
    [wanted, filePath],
    { failure: 'Failed to fetch file size:' },
  )
  return size
}
