// Playing a video from a web page: the server checks the address, fetches the video with yt-dlp,
// and once the file is complete the viewer plays it like a file opened directly.
import { webDownloadMediaPath } from './api.js'

// Sent by the sidebar's "Play Web Video"; heard by the web video handler.
export const OPEN_WEB_VIDEO_EVENT = 'mirrowdale-open-web-video'

export const WEB_VIDEO_QUALITIES = [
  ['360p', '360p'],
  ['480p', '480p'],
  ['720p', '720p'],
  ['1080p', '1080p'],
  ['1440p', '1440p'],
  ['2160p', '4K'],
  ['best', 'Best available'],
]
export const DEFAULT_WEB_VIDEO_QUALITY = '720p'
export const POLL_MS = 1000

export const isWebAddress = (text) => /^https?:\/\/\S+$/i.test(String(text || '').trim())

// Why a checked address cannot be played, or null when it can.
export function refusalOf(check) {
  if (check?.drm) return 'This video is DRM-protected and cannot be played'
  if (check?.live) return 'Live streams cannot be downloaded'
  return null
}

// The line under the form while a download runs.
export function progressText(status, title) {
  const what = title ? `"${title}"` : 'the video'
  const percent = Number.isFinite(status?.progress) ? ` ${Math.round(status.progress)}%` : ''
  return `Downloading ${what}...${percent}`
}

const baseName = (path) => String(path || '').split(/[\\/]/).filter(Boolean).pop() || ''

// The viewer's item for a finished download: played from the server's file, outside the library.
export function webVideoItem(downloadId, status, title) {
  const filename = baseName(status.filename) || `${title || 'web-video'}.mp4`
  return {
    id: `web-${downloadId}`,
    url: webDownloadMediaPath(downloadId),
    file_path: status.filename,
    filename,
    original_filename: filename,
    directory_id: null,
    library_id: null,
    is_local_direct_file: true,
    tags: [],
  }
}
