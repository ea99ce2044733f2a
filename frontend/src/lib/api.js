// One named function per server operation. Each is a thin call through the shared client: it
// fixes method, path, query and body keys, defaults and time limits, and nothing more. Failures
// reach the caller after the client's error-toast rules.
import axios from 'axios'
import { apiClient, invalidateDirectoriesCache } from './apiClient.js'
import { imagesQuery } from './imagesQuery.js'
import { adjustmentQuery, locatorBody } from './locators.js'

export { imagesQuery } from './imagesQuery.js'

export {
  fetchDirectories,
  fetchPreviewFrames,
  healthCheck,
  getMediaUrl,
  getAssetUrl,
  getShareHlsUrl,
  isUsingLocalServer,
  updateServerConfig,
  subscribeToLibraryEvents,
  subscribeToMigrationEvents,
  subscribeToSubtitleEvents,
  subscribeToCastEvents,
  subscribeToShareEvents,
  invalidateDirectoriesCache,
} from './apiClient.js'

const NO_LIMIT = 0
const STREAM_START_MS = 60000
const given = (v) => v !== undefined && v !== null
const isSet = (v) => given(v) && v !== '' && v !== false

// An image is addressed by the server's record ({id, directory_id, library_id}) or a locator.
function address(target) {
  if (target && 'imageId' in target) {
    return { id: target.imageId, directory_id: target.directoryId, library_id: target.libraryId ?? null }
  }
  return { id: target?.id, directory_id: target?.directory_id ?? null, library_id: target?.library_id ?? null }
}

const where = (a) => ({ directory_id: a.directory_id ?? undefined, library_id: a.library_id ?? undefined })
const enc = encodeURIComponent

// Batch bodies carry the bare ids the routes read and, beside them, the full locators, so a
// server that can tell directories apart never acts on an image the user did not select.
function batchBody(locators, extra = {}) {
  return { image_ids: locators.map((l) => l.imageId), items: locators.map(locatorBody), ...extra }
}

// -------------------------------------------------------------------------------------- images

export const fetchImages = (filters = {}, config = {}) => apiClient.get(`/images?${imagesQuery(filters)}`, config)

export function fetchFolders(options = {}) {
  const q = new URLSearchParams()
  if (given(options.directory_id)) q.append('directory_id', String(options.directory_id))
  if (isSet(options.library_id)) q.append('library_id', options.library_id)
  if (isSet(options.rating)) q.append('rating', options.rating)
  if (options.favorites_only) q.append('favorites_only', 'true')
  if (isSet(options.tags)) q.append('tags', options.tags)
  q.append('page', String(options.page ?? 1))
  q.append('per_page', String(options.per_page ?? 100))
  return apiClient.get(`/images/folders?${q}`)
}

export function fetchImage(target) {
  const a = address(target)
  return apiClient.get(`/images/${a.id}`, { params: where(a) })
}

// A favourite or a deletion changes the counts the directory list shows: its cached answer goes.
const changesCounts = (request) => request.finally(invalidateDirectoriesCache)

export function toggleFavorite(target) {
  const a = address(target)
  return changesCounts(apiClient.post(`/images/${a.id}/favorite`, undefined, { params: where(a) }))
}

export function setFavorite(target, isFavorite) {
  const a = address(target)
  return changesCounts(apiClient.patch(`/images/${a.id}/favorite`, {
    is_favorite: isFavorite, directory_id: a.directory_id, library_id: a.library_id,
  }))
}

// The server takes the rating from the query, beside the image's directory and library.
export function setImageRating(target, rating) {
  const a = address(target)
  return apiClient.patch(`/images/${a.id}/rating`, undefined, { params: { rating, ...where(a) } })
}

export function discardForCuration(target, dumpsterPath = null) {
  const a = address(target)
  return apiClient.post(`/images/${a.id}/curation-discard`, {
    directory_id: a.directory_id, library_id: a.library_id, dumpster_path: dumpsterPath || null,
  })
}

export function restoreCurationDiscard(target) {
  const a = address(target)
  return apiClient.post(`/images/${a.id}/curation-restore`, { directory_id: a.directory_id, library_id: a.library_id })
}

export function unfavoriteCurationItems(targets) {
  const items = targets.map((t) => {
    const a = address(t)
    return { image_id: a.id, directory_id: a.directory_id, library_id: a.library_id }
  })
  return apiClient.post('/images/curation/unfavorite', { items })
}

export function deleteImage(target, deleteFile = false) {
  const a = address(target)
  let query = `delete_file=${deleteFile ? 'true' : 'false'}`
  if (given(a.directory_id)) query += `&directory_id=${a.directory_id}`
  if (given(a.library_id)) query += `&library_id=${enc(a.library_id)}`
  return changesCounts(apiClient.delete(`/images/${a.id}?${query}`))
}

export function uploadImage(file, directoryId) {
  const form = new FormData()
  form.append('file', file)
  return apiClient.post('/images/upload', form, { params: { directory_id: directoryId ?? undefined } })
}

export const batchDeleteImages = (locators, deleteFiles = false) =>
  apiClient.post('/images/batch/delete', batchBody(locators, { delete_files: deleteFiles }))
export const batchRetag = (locators) => apiClient.post('/images/batch/retag', batchBody(locators))
export const batchAgeDetect = (locators) => apiClient.post('/images/batch/age-detect', batchBody(locators))
export const batchMoveImages = (locators, targetDirectoryId) =>
  apiClient.post('/images/batch/move', batchBody(locators, { target_directory_id: targetDirectoryId }))

export { adjustmentQuery }

export const applyImageAdjustments = (locator, { brightness, contrast, gamma }, expectedFileHash) =>
  apiClient.post(`/images/${locator.imageId}/adjust?${adjustmentQuery(locator)}`, {
    brightness, contrast, gamma, expected_file_hash: expectedFileHash,
  })
export const previewImageAdjustments = (locator, { brightness, contrast, gamma }) =>
  apiClient.post(`/images/${locator.imageId}/preview-adjust?${adjustmentQuery(locator)}`, { brightness, contrast, gamma })
export const discardImagePreview = (locator, preview) =>
  apiClient.delete(`/images/${locator.imageId}/preview?${adjustmentQuery(locator, preview)}`)
export const getFileInfo = (path) => apiClient.get('/images/media/file-info', { params: { path } })

// ---------------------------------------------------------------------------------------- tags

export function fetchTags({ q, category, page = 1, per_page = 50, sort = 'count', library_id } = {}) {
  const params = new URLSearchParams()
  if (isSet(q)) params.append('q', q)
  if (isSet(category)) params.append('category', category)
  params.append('page', String(page))
  params.append('per_page', String(per_page))
  params.append('sort', sort)
  if (isSet(library_id)) params.append('library_id', library_id)
  return apiClient.get(`/tags?${params}`)
}

export function searchTags(q, limit = 10, libraryId) {
  let query = `q=${enc(q)}&limit=${limit}`
  if (isSet(libraryId)) query += `&library_id=${enc(libraryId)}`
  return apiClient.get(`/tags/autocomplete?${query}`)
}

// --------------------------------------------------------------------------------- directories

const fresh = async (request) => {
  const answer = await request
  invalidateDirectoriesCache()
  return answer
}
const lib = (libraryId) => ({ params: { library_id: libraryId ?? undefined } })

export const addDirectory = (path, name, recursive = true, autoTag = true, libraryId = null) =>
  fresh(apiClient.post('/directories', { path, name, recursive, auto_tag: autoTag, library_id: libraryId }))
export const addParentDirectory = (path, recursive = true, autoTag = true, libraryId = null) =>
  fresh(apiClient.post('/directories/add-parent', { path, recursive, auto_tag: autoTag, library_id: libraryId }))
export const listParentDirectories = (libraryId) => apiClient.get('/directories/parents', lib(libraryId))
export const removeParentDirectory = (path, removeChildren = false, libraryId = null) =>
  fresh(apiClient.delete('/directories/parents', { data: { path, remove_children: removeChildren, library_id: libraryId } }))
export const updateDirectory = (directoryId, changes, libraryId) =>
  fresh(apiClient.patch(`/directories/${directoryId}`, changes, lib(libraryId)))
export const updateDirectoryPath = (directoryId, newPath, libraryId) =>
  fresh(apiClient.patch(`/directories/${directoryId}/path`, { new_path: newPath }, lib(libraryId)))
export const removeDirectory = (directoryId, keepImages = false, libraryId) =>
  fresh(apiClient.delete(`/directories/${directoryId}`, { params: { keep_images: keepImages, library_id: libraryId ?? undefined } }))
export const bulkDeleteDirectories = (directoryIds, keepImages = false, libraryId = null) =>
  fresh(apiClient.post('/directories/bulk-delete',
    { directory_ids: directoryIds, keep_images: keepImages, library_id: libraryId }, { timeout: 600000 }))
const libQuery = (libraryId) => (isSet(libraryId) ? `?library_id=${enc(libraryId)}` : '')
export const scanDirectory = (directoryId, libraryId) => apiClient.post(`/directories/${directoryId}/scan${libQuery(libraryId)}`)
export const pruneDirectory = (directoryId, dumpsterPath = null, libraryId) =>
  apiClient.post(`/directories/${directoryId}/prune`, { dumpster_path: dumpsterPath || null }, lib(libraryId))
export const getComfyUINodes = (directoryId, libraryId) => apiClient.get(`/directories/${directoryId}/comfyui-nodes`, lib(libraryId))
export const updateComfyUIConfig = (directoryId, config, libraryId) =>
  fresh(apiClient.patch(`/directories/${directoryId}/comfyui-config`, config, lib(libraryId)))
// A large directory takes a while to queue: the request waits for the server's answer.
export const reextractDirectoryMetadata = (directoryId, libraryId) =>
  apiClient.post(`/directories/${directoryId}/reextract-metadata${libQuery(libraryId)}`, undefined, { timeout: NO_LIMIT })
export const repairDirectoryPaths = (directoryId, libraryId) =>
  apiClient.post(`/directories/${directoryId}/repair${libQuery(libraryId)}`)
export const bulkRepairDirectories = (directoryIds, libraryId = null) =>
  apiClient.post('/directories/bulk-repair', { directory_ids: directoryIds, library_id: libraryId })

// ------------------------------------------------------------- library, task queue, libraries

export const getLibraryStats = () => apiClient.get('/library/stats')
export const getQueueStatus = () => apiClient.get('/library/queue')
export function getQueueTasks({ status, task_type, limit = 50, offset = 0 } = {}) {
  const q = new URLSearchParams()
  if (isSet(status)) q.append('status', status)
  if (isSet(task_type)) q.append('task_type', task_type)
  q.append('limit', String(limit))
  q.append('offset', String(offset))
  return apiClient.get(`/library/queue/tasks?${q}`)
}
export const getQueuePaused = () => apiClient.get('/library/queue/paused')
export const pauseQueue = () => apiClient.post('/library/queue/pause')
export const resumeQueue = () => apiClient.post('/library/queue/resume')
export const retryFailedTasks = () => apiClient.post('/library/queue/retry-failed')
export const cancelTask = (taskId) => apiClient.post(`/library/queue/tasks/${taskId}/cancel`)
export const clearCompletedTasks = (olderThanHours = 24) =>
  apiClient.delete(`/library/queue/completed?older_than_hours=${olderThanHours}`)
export const clearDirectoryTagQueue = (directoryId) => apiClient.delete(`/library/queue/pending/directory/${directoryId}`)
export const resetQueue = () => apiClient.post('/library/queue/reset')
export const tagUntagged = (directoryId) =>
  apiClient.post('/library/tag-untagged', undefined, { params: { directory_id: directoryId ?? undefined } })
export const detectAgesRetrospective = () => apiClient.post('/library/detect-ages')
export const fetchLibraries = () => apiClient.get('/libraries')
export const addLibrary = (path, name, autoMount = true, createNew = false) =>
  apiClient.post('/libraries', { path, name, auto_mount: autoMount, create_new: createNew })
export const mountLibrary = (uuid) => apiClient.post(`/libraries/${uuid}/mount`)
export const unmountLibrary = (uuid) => apiClient.post(`/libraries/${uuid}/unmount`)
export const removeLibrary = (uuid) => apiClient.delete(`/libraries/${uuid}`)

// ------------------------------------------------------- settings, family mode, saved searches

export const getFamilyModeStatus = () => apiClient.get('/settings/family-mode')
// The family-mode screens show the server's own refusal ("Invalid PIN", "Try again in …").
const ownError = { showsOwnError: true }
export const configureFamilyMode = (config) => apiClient.post('/settings/family-mode', config, ownError)
export const unlockFamilyMode = (pin) => fresh(apiClient.post('/settings/family-mode/unlock', { pin }, ownError))
export const lockFamilyMode = () => fresh(apiClient.post('/settings/family-mode/lock'))
export const getAgeDetectionStatus = () => apiClient.get('/settings/age-detection/status')
export const getVideoPlaybackConfig = () => apiClient.get('/settings/video-playback')
export const updateVideoPlaybackConfig = (section) => apiClient.post('/settings/video-playback', section)
export const getSVPConfig = () => apiClient.get('/settings/svp')
export const updateSVPConfig = (section) => apiClient.post('/settings/svp', section)
export const getWhisperConfig = () => apiClient.get('/settings/whisper')
export const updateWhisperConfig = (section) => apiClient.post('/settings/whisper', section)
export const installWhisper = () => apiClient.post('/settings/whisper/install')
export const getCastConfig = () => apiClient.get('/settings/cast')
export const getAutoTaggerConfig = () => apiClient.get('/settings/auto-tagger')
export const updateAutoTaggerConfig = (section) => apiClient.post('/settings/auto-tagger', section)
export const getModels = () => apiClient.get('/settings/models')
export const downloadModel = (modelName) => apiClient.post('/settings/models/download', { model_name: modelName })
export const getFileDimensions = (filePath) => apiClient.get('/settings/util/dimensions', { params: { file_path: filePath } })
export const getSavedSearches = () => apiClient.get('/settings/saved-searches')
export const createSavedSearch = (name, filters) => apiClient.post('/settings/saved-searches', { name, filters })
export const deleteSavedSearch = (searchId) => apiClient.delete(`/settings/saved-searches/${searchId}`)

// ------------------------------------------------------------------------ network and pairing

export const getNetworkConfig = () => apiClient.get('/network')
export const updateNetworkConfig = (section) => apiClient.post('/network', section)
export const getQRData = () => apiClient.get('/network/qr-data')
export const testPort = (port) => apiClient.post('/network/test-port', { port })
export const discoverUPnP = () => apiClient.post('/network/upnp/discover')
export const getUPnPExternalIP = () => apiClient.get('/network/upnp/external-ip')
export const openUPnPPort = (externalPort, internalPort, description = 'Mirrowdale') =>
  apiClient.post('/network/upnp/open-port', {
    external_port: externalPort, internal_port: internalPort ?? externalPort, description,
  })
// The server being paired is not the client's server: a plain request with no base and no toasts.
export async function verifyHandshake(serverUrl, nonce) {
  const response = await axios.post(`${serverUrl}/api/network/verify-handshake`, { nonce })
  return response.data
}

// ---------------------------------------------------------------------------- library migration

const modeBody = (mode, directoryIds) =>
  Array.isArray(directoryIds) && directoryIds.length > 0 ? { mode, directory_ids: directoryIds } : { mode }
export const getMigrationInfo = () => apiClient.get('/settings/migration')
export const getMigrationDirectories = (mode) => apiClient.get('/settings/migration/directories', { params: { mode } })
export const validateMigration = (mode, directoryIds) => apiClient.post('/settings/migration/validate', modeBody(mode, directoryIds))
export const startMigration = (mode, directoryIds) => apiClient.post('/settings/migration/start', modeBody(mode, directoryIds))
export const getMigrationStatus = () => apiClient.get('/settings/migration/status')
export const cleanupMigration = (mode) => apiClient.post('/settings/migration/cleanup', { mode })
export const deleteSourceData = (mode) => apiClient.post('/settings/migration/delete-source', { mode })
export const stopMigration = () => apiClient.post('/settings/migration/stop')
export const verifyMigration = () => apiClient.post('/settings/migration/verify')
export const validateImport = (mode, directoryIds) =>
  apiClient.post('/settings/migration/import/validate', { mode, directory_ids: directoryIds })
export const startImport = (mode, directoryIds) =>
  apiClient.post('/settings/migration/import/start', { mode, directory_ids: directoryIds })

// ------------------------------------------------------------- collections and watch history

export const fetchCollections = () => apiClient.get('/collections')
export const createCollection = (name, description = null) => apiClient.post('/collections', { name, description })
export const fetchCollection = (collectionId, page = 1, perPage = 50) =>
  apiClient.get(`/collections/${collectionId}?page=${page}&per_page=${perPage}`)
export const updateCollection = (collectionId, changes) => apiClient.patch(`/collections/${collectionId}`, changes)
export const deleteCollection = (collectionId) => apiClient.delete(`/collections/${collectionId}`)
// With `origin` (a locator's directoryId and libraryId) the items name the images of that
// directory; image ids alone are only unique within one directory database.
const collectionItems = (imageIds, origin) => ({
  image_ids: imageIds,
  ...(origin && origin.directoryId != null ? { directory_id: origin.directoryId, library_id: origin.libraryId ?? 'primary' } : {}),
})
export const addToCollection = (collectionId, imageIds, origin) =>
  apiClient.post(`/collections/${collectionId}/items`, collectionItems(imageIds, origin))
export const removeFromCollection = (collectionId, imageIds, origin) =>
  apiClient.delete(`/collections/${collectionId}/items`, { data: collectionItems(imageIds, origin) })
export const reorderCollectionItems = (collectionId, imageIds, origin) =>
  apiClient.patch(`/collections/${collectionId}/items/reorder`, collectionItems(imageIds, origin))

export function savePlaybackPosition(target, position, duration) {
  const a = address(target)
  return apiClient.post(`/watch-history/${a.id}`,
    { position, duration, directory_id: a.directory_id, library_id: a.library_id }, { params: where(a) })
}
export function getPlaybackPosition(target) {
  const a = address(target)
  return apiClient.get(`/watch-history/${a.id}`, { params: where(a) })
}
export const getContinueWatching = () => apiClient.get('/watch-history/continue-watching')
export function clearWatchHistory(target) {
  if (!target) return apiClient.delete('/watch-history')
  const a = address(target)
  return apiClient.delete(`/watch-history/${a.id}`, { params: where(a) })
}

// ------------------------------------------------- playback streams, interpolation, subtitles

export const playVideoTranscode = (filePath, startPosition = 0, qualityPreset = null, signal) =>
  apiClient.post('/settings/transcode/play',
    { file_path: filePath, start_position: startPosition, quality_preset: qualityPreset }, { timeout: STREAM_START_MS, signal })
export const stopTranscodeStream = () => apiClient.post('/settings/transcode/stop')
export const playVideoSVP = (filePath, startPosition = 0, targetResolution = null, clientTransitionId, signal) =>
  apiClient.post('/settings/svp/play', {
    file_path: filePath,
    start_position: startPosition,
    target_resolution: !targetResolution || targetResolution === 'original' ? null : targetResolution,
    client_transition_id: clientTransitionId,
  }, { timeout: STREAM_START_MS, signal })
export const stopSVPStream = (clientTransitionId) => apiClient.post('/settings/svp/stop', { client_transition_id: clientTransitionId })
export const playVideoInterpolated = (filePath, startPosition = 0, qualityPreset = null) =>
  apiClient.post('/settings/optical-flow/play',
    { file_path: filePath, start_position: startPosition, quality_preset: qualityPreset }, { timeout: STREAM_START_MS })
export const stopInterpolatedStream = () => Promise.resolve({ success: true })

// Web videos: fetched by the server with yt-dlp, then played from its file.
export const checkWebVideoDrm = (url) => apiClient.get('/settings/svp/web/drm-check', { params: { url }, timeout: NO_LIMIT })
export const playWebVideo = (url, quality) => apiClient.post('/settings/svp/web/play', quality ? { url, quality } : { url })
export const getWebDownloadStatus = (downloadId) => apiClient.get(`/settings/svp/web/status/${encodeURIComponent(downloadId)}`)
export const webDownloadMediaPath = (downloadId) => `/api/settings/svp/web/media/${encodeURIComponent(downloadId)}`

const SVP = '/settings/svp/sessions'
export const openSVPProcessingSession = ({ generation, filePath, startPosition, maxBufferBytes = 134217728, maxBufferDuration = 30 }) =>
  apiClient.post(SVP, {
    protocol_version: 1, generation, file_path: filePath, start_position: startPosition,
    max_buffer_bytes: maxBufferBytes, max_buffer_duration: maxBufferDuration,
  }, { timeout: STREAM_START_MS })
export const getSVPProcessingEvents = (sessionId, after = -1, limit = 128) =>
  apiClient.get(`${SVP}/${sessionId}/events`, { params: { after, limit } })
export const fetchSVPProcessingSegment = (sessionId, generation, segmentName, signal) =>
  apiClient.get(`${SVP}/${sessionId}/segments/${generation}/${enc(segmentName)}`, { responseType: 'arraybuffer', signal })
export const acknowledgeSVPInitSegment = (sessionId, generation) =>
  apiClient.delete(`${SVP}/${sessionId}/segments/init`, { data: { protocol_version: 1, generation } })
export const acknowledgeSVPMediaSegment = (sessionId, generation, sequence) =>
  apiClient.delete(`${SVP}/${sessionId}/segments`, { data: { protocol_version: 1, generation, sequence } })
export const pauseSVPProcessingSession = (sessionId, generation) =>
  apiClient.post(`${SVP}/${sessionId}/pause`, { protocol_version: 1, generation })
export const resumeSVPProcessingSession = (sessionId, generation) =>
  apiClient.post(`${SVP}/${sessionId}/resume`, { protocol_version: 1, generation })
export const seekSVPProcessingSession = (sessionId, expectedGeneration, generation, position) =>
  apiClient.post(`${SVP}/${sessionId}/seek`, { protocol_version: 1, expected_generation: expectedGeneration, generation, position })
export const stopSVPProcessingSession = (sessionId, expectedGeneration) =>
  apiClient.delete(`${SVP}/${sessionId}`, { params: { expected_generation: expectedGeneration, protocol_version: 1 } })
export const getAudioGain = (filePath) => apiClient.post('/settings/audio-gain', { file_path: filePath })
export const generateSubtitles = (filePath, language = null, task = null, startPosition = 0) =>
  apiClient.post('/settings/whisper/generate', { file_path: filePath, language, task, start_position: startPosition })
export const stopSubtitles = () => apiClient.post('/settings/whisper/stop')

// ------------------------------------------------------------------------- sharing and casting

export const createShareSession = (imageId, directoryId = null) => apiClient.post('/share/create', { image_id: imageId, directory_id: directoryId })
export const stopShareSession = (token) => apiClient.delete(`/share/${token}`)
export const syncShareState = (token, state) => apiClient.post(`/share/${token}/sync`, state)
export const getShareInfo = (token) => apiClient.get(`/share/${token}/info`)
export const getShareNetworkInfo = () => apiClient.get('/share/network-info')
export const getCastDevices = () => apiClient.get('/cast/devices')
export const refreshCastDevices = () => apiClient.post('/cast/devices/refresh')
export const castPlay = (deviceId, filePath, imageId = null, directoryId = null) =>
  apiClient.post('/cast/play', { device_id: deviceId, file_path: filePath, image_id: imageId, directory_id: directoryId })
export const castControl = (action, value = null) => apiClient.post('/cast/control', { action, value })
export const castStop = () => apiClient.post('/cast/stop')

// ----------------------------------------------------------------- add-ons and tag text files

export const diagnosticTimeoutMs = (seconds = 300) => (seconds + 10) * 1000
export const getAddons = () => apiClient.get('/addons')
export const getAddon = (addonId) => apiClient.get(`/addons/${addonId}`)
export const installAddon = (addonId, options) => apiClient.post(`/addons/${addonId}/install`, options, { timeout: NO_LIMIT })
export const cancelAddonInstall = (addonId) => apiClient.post(`/addons/${addonId}/install/cancel`)
export const updateAddon = (addonId, options) => apiClient.post(`/addons/${addonId}/update`, options, { timeout: NO_LIMIT })
export const uninstallAddon = (addonId) => apiClient.post(`/addons/${addonId}/uninstall`)
export const startAddon = (addonId) => apiClient.post(`/addons/${addonId}/start`)
export const stopAddon = (addonId) => apiClient.post(`/addons/${addonId}/stop`)
export const probeAddon = (addonId) => apiClient.post(`/addons/${addonId}/probe`, undefined, { timeout: 135000 })
export const getAddonHealth = (addonId) => apiClient.get(`/addons/${addonId}/api/health`)
export const runAutoTaggerRuntimeDiagnostic = () =>
  apiClient.post('/addons/auto-tagger/api/runtime-diagnostic', null, { timeout: diagnosticTimeoutMs() })
export const importWd14Sidecars = (directories) =>
  apiClient.post('/settings/wd14-sidecar/import', { directories, overwrite: false }, { timeout: NO_LIMIT })
export const absorbWd14Sidecars = (directories) =>
  apiClient.post('/settings/wd14-sidecar/absorb', { directories, overwrite: false }, { timeout: NO_LIMIT })
export const exportWd14Sidecars = (directories, overwrite = false) =>
  apiClient.post('/settings/wd14-sidecar/export', { directories, overwrite }, { timeout: NO_LIMIT })

// User accounts for remote access; each screen shows the server's own message on a failure.
export const listUsers = () => apiClient.get('/users', ownError)
export const createUser = (user) => apiClient.post('/users', user, ownError)
export const updateUser = (id, changes) => apiClient.patch(`/users/${id}`, changes, ownError)
export const deleteUser = (id) => apiClient.delete(`/users/${id}`, ownError)
export const batchExtractMetadata = (locators) => apiClient.post('/images/batch/extract-metadata', batchBody(locators))
