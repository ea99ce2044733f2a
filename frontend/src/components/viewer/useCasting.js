// Casting the viewer's video to a Chromecast or DLNA device through the server's cast routes.
// While casting, the local element stays paused and the cast controls steer the device; the
// status stream keeps the shown state current until the device stops, the user stops, or the
// viewer moves to another item.
import { useCallback, useEffect, useRef, useState } from 'react'
import { useAddonStatus } from '../../lib/addonStatus.js'
import { castControl, castPlay, castStop, getCastConfig, getCastDevices, refreshCastDevices, subscribeToCastEvents } from '../../lib/api.js'
import { normalizeCastEvent, relativeSeekTarget, relativeVolume } from './castEvents.js'
import { errorDetail } from '../../lib/apiClient.js'

const ERROR_MS = 5000
const deviceList = (answer) => (Array.isArray(answer?.devices) ? answer.devices : [])

// `item` is the viewer's video, or null while it shows no video.
export function useCasting(videoRef, item) {
  const { installed } = useAddonStatus('cast')
  const [castConfig, setCastConfig] = useState(null)
  const [devices, setDevices] = useState([])
  const [devicesLoading, setDevicesLoading] = useState(false)
  const [showDevicePicker, setShowDevicePicker] = useState(false)
  const [activeDevice, setActiveDevice] = useState(null)
  const [castStatus, setCastStatus] = useState(null)
  const [castError, setCastError] = useState(null)
  const unsubscribe = useRef(null)
  const statusRef = useRef(null)
  statusRef.current = castStatus
  const errorTimer = useRef(null)

  // The settings are read once, when a video is first shown while the cast add-on is installed.
  const wanted = Boolean(item) && installed
  useEffect(() => {
    if (!wanted || castConfig) return undefined
    let alive = true
    getCastConfig().then((config) => alive && setCastConfig(config)).catch(() => {})
    return () => {
      alive = false
    }
  }, [wanted, castConfig])

  const showError = useCallback((text) => {
    setCastError(text)
    clearTimeout(errorTimer.current)
    errorTimer.current = setTimeout(() => setCastError(null), ERROR_MS)
  }, [])

  const endSubscription = useCallback(() => {
    unsubscribe.current?.()
    unsubscribe.current = null
  }, [])

  const finish = useCallback((time) => {
    endSubscription()
    setActiveDevice(null)
    setCastStatus(null)
    if (time && videoRef.current) videoRef.current.currentTime = time
  }, [endSubscription, videoRef])

  const onMessage = useCallback((message) => {
    const event = normalizeCastEvent(message)
    if (event.type === 'cast_status') setCastStatus(event.data)
    else if (event.type === 'cast_disconnected') finish(event.data?.current_time)
    else if (event.type === 'cast_error') showError(event.data?.error || 'Cast error')
  }, [finish, showError])

  const loadDevices = useCallback(async (load) => {
    setDevicesLoading(true)
    try {
      setDevices(deviceList(await load()))
    } catch (error) {
      console.error('[Cast] Failed to load devices:', error)
    } finally {
      setDevicesLoading(false)
    }
  }, [])

  const toggleDevicePicker = useCallback(() => {
    if (!castConfig?.enabled) return
    setShowDevicePicker((open) => {
      if (!open) loadDevices(getCastDevices)
      return !open
    })
  }, [castConfig, loadDevices])

  const refreshDevices = useCallback(() => loadDevices(refreshCastDevices), [loadDevices])

  const startCasting = useCallback(async (deviceId) => {
    const video = videoRef.current
    video?.pause()
    setShowDevicePicker(false)
    setCastError(null)
    try {
      const answer = await castPlay(deviceId, item?.file_path, item?.id ?? null, item?.directory_id ?? null)
      if (!answer?.success) throw new Error(answer?.error || 'Failed to start casting')
      const previous = statusRef.current
      setActiveDevice(devices.find((d) => d.id === deviceId) || { id: deviceId })
      setCastStatus({
        state: 'playing',
        current_time: 0,
        duration: previous?.duration || answer.duration || 0,
        volume: previous?.volume ?? 1,
        title: answer.file || item?.filename || item?.original_filename || null,
      })
      endSubscription()
      unsubscribe.current = subscribeToCastEvents(onMessage)
    } catch (error) {
      showError(errorDetail(error, 'Failed to start casting'))
      video?.play()?.catch(() => {})
    }
  }, [devices, endSubscription, item, onMessage, showError, videoRef])

  const command = useCallback(async (action, value, change) => {
    try {
      await castControl(action, value)
      setCastStatus((s) => (s ? { ...s, ...change } : s))
    } catch (error) {
      console.error(`[Cast] ${action} failed:`, error)
    }
  }, [])

  const castPause = useCallback(() => command('pause', null, { state: 'paused' }), [command])
  const castResume = useCallback(() => command('resume', null, { state: 'playing' }), [command])
  const castSeek = useCallback((seconds) => command('seek', seconds, { current_time: seconds }), [command])
  const castSeekRelative = useCallback((delta) => castSeek(relativeSeekTarget(statusRef.current, delta)), [castSeek])
  const castVolume = useCallback((value) => command('volume', value, { volume: value }), [command])
  const castVolumeRelative = useCallback((delta) => castVolume(relativeVolume(statusRef.current, delta)), [castVolume])

  const stopCasting = useCallback(async () => {
    const time = statusRef.current?.current_time
    try {
      await castStop()
    } catch (error) {
      console.error('[Cast] Stop failed:', error)
    }
    finish(time)
  }, [finish])

  // Moving to another item, or closing the viewer, ends the cast.
  const casting = activeDevice !== null
  const castingRef = useRef(false)
  castingRef.current = casting
  const itemKey = item ? `${item.directory_id}:${item.id}:${item.file_path}` : ''
  useEffect(() => () => {
    if (castingRef.current) {
      castStop().catch(() => {})
      castingRef.current = false
    }
    endSubscription()
    setActiveDevice(null)
    setCastStatus(null)
  }, [itemKey, endSubscription])
  useEffect(() => () => clearTimeout(errorTimer.current), [])

  return {
    available: wanted && Boolean(castConfig?.enabled),
    castConfig, devices, isCasting: casting, activeDevice, castStatus, castError, showDevicePicker, devicesLoading,
    toggleDevicePicker, refreshDevices, startCasting, stopCasting, castPause, castResume, castSeek, castSeekRelative,
    castVolume, castVolumeRelative,
  }
}
