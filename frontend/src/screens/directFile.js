// Media files handed to the interface directly (opened with the program, picked with Ctrl+O,
// passed on by a second instance), outside the library.
import { invokeCommand, listenEvent } from '../lib/shell/invoke.js'

// Sent by the title bar's open-file button; heard by the direct-file handler.
export const OPEN_FILE_EVENT = 'mirrowdale-open-file'

export const INVALID_DIRECT_FILE = 'Invalid direct media file request'

export function toDirectFileImage(record) {
  const required = ['id', 'file_path', 'filename', 'url', 'direct_file_token']
  if (!record || record.direct_file !== true || required.some((k) => !record[k] && record[k] !== 0)) {
    throw new Error(INVALID_DIRECT_FILE)
  }
  return {
    ...record,
    original_filename: record.original_filename || record.filename,
    directory_id: null,
    library_id: null,
    is_local_direct_file: true,
    tags: [],
  }
}

let startupRecord = null
export function takeStartupMediaFile() {
  if (!startupRecord) startupRecord = invokeCommand('take_startup_media_file')
  return startupRecord
}

export const pickDirectMediaFile = () => invokeCommand('pick_direct_media_file')
export const releaseDirectMediaFile = (token) => invokeCommand('release_direct_media_file', { token }).catch(() => {})
export const listenForDirectFiles = (handler) => listenEvent('direct-file-open-requested', (e) => handler(e?.payload ?? e))

// Ctrl or Cmd with the letter o, in either case; other modifiers do not matter.
export const isOpenFileShortcut = (e) => (e.ctrlKey || e.metaKey) && String(e.key).toLowerCase() === 'o'
