// Frame-interpolated playback of the viewer's video. In a browser (and the phone app) the SVP
// add-on serves an interpolated HLS stream; inside the desktop shell on Windows and macOS it
// feeds a processing session into a MediaSource; on the Linux desktop the file itself plays and
// the shell's SVP Manager bridge interpolates it in the webview's media pipeline. Whatever fails,
// the user is told why and the video goes on from its own file where it was.
import { useCallback, useEffect, useRef, useState } from 'react'
import { getSVPConfig, playVideoSVP, stopSVPStream, updateSVPConfig } from '../../lib/api.js'
import { isLinuxDesktopApp, isWindowsOrMacDesktopApp } from '../../lib/runtime.js'
import toast from '../../lib/toast.js'
import { useNativeSvpReports } from './nativeSvpReports.js'
import { useNativeSvpEvents } from './useNativeSvpEvents.js'
import { QUALITY_KEY } from './playerRules.js'
import { SvpMseSession } from './svpSession.js'
import { errorDetail } from '../../lib/apiClient.js'

export const MSE_SENTINEL_URL = 'mse://svp-session'
const MESSAGE_MS = 5000

// One counter for the page, seeded from the clock so that it keeps growing across reloads: it
// numbers every SVP transition and is sent as the request's `client_transition_id`.
let generationCounter = Date.now() * 1000
export const nextSvpGeneration = () => {
  generationCounter += 1
  return generationCounter
}

const isAbort = (error) => error?.name === 'AbortError' || error?.name === 'CanceledError' || error?.code === 'ERR_CANCELED'
const sameJson = (a, b) => JSON.stringify(a) === JSON.stringify(b)

function useTimedMessage() {
  const [message, setMessage] = useState(null)
  useEffect(() => {
    if (!message) return undefined
    const timer = setTimeout(() => setMessage(null), MESSAGE_MS)
    return () => clearTimeout(timer)
  }, [message])
  return [message, setMessage]
}

// `source` is the viewer's useVideoSource; `enabled` is false while casting and for local files.
export function useSvpPlayback(videoRef, item, source, { svpInstalled = false, enabled = true, casting = false } = {}) {
  const nativeSvpPlayback = isLinuxDesktopApp()
  const [svpConfig, setSvpConfig] = useState(null)
  const [svpConfigLoaded, setSvpConfigLoaded] = useState(false)
  const [configLoads, setConfigLoads] = useState(0) // loads of the stored section, not the toggle's answers
  const [svpLoading, setSvpLoading] = useState(false)
  const [svpError, setSvpError] = useTimedMessage()
  const sessionRef = useRef(null)
  const activeGeneration = useRef(null)
  const cancelledFor = useRef(null)
  const toggleCounter = useRef(0)
  const wish = useRef(null)
  const itemKey = item?.url || item?.file_path || String(item?.id ?? '')
  const itemRef = useRef(item)
  itemRef.current = item
  const keyRef = useRef(itemKey)
  keyRef.current = itemKey
  const sourceRef = useRef(source)
  sourceRef.current = source
  const svpStream = source.stream && (source.stream.kind === 'svp' || source.stream.kind === 'mse') ? source.stream : null

  useEffect(() => {
    let alive = true
    if (!svpInstalled && !nativeSvpPlayback) {
      setSvpConfig({ enabled: false })
      setSvpConfigLoaded(true)
      setConfigLoads((n) => n + 1)
      return undefined
    }
    getSVPConfig()
      .then((config) => alive && setSvpConfig(config || { enabled: false }))
      .catch(() => alive && setSvpConfig({ enabled: false }))
      .finally(() => {
        if (!alive) return
        setSvpConfigLoaded(true)
        setConfigLoads((n) => n + 1)
      })
    return () => {
      alive = false
    }
  }, [svpInstalled, nativeSvpPlayback])

  const closeSession = useCallback(() => {
    const session = sessionRef.current
    sessionRef.current = null
    return session ? session.close().catch(() => {}) : Promise.resolve()
  }, [])

  // Back to the file itself at `position` after SVP failed, with the reason shown.
  const fallBack = useCallback((message, position, play) => {
    closeSession()
    activeGeneration.current = null
    setSvpLoading(false)
    if (message) setSvpError(message)
    sourceRef.current.playDirect(position, play)
  }, [closeSession, setSvpError])

  const startSVPStream = useCallback(async (position = 0, { quality = null, play = true } = {}) => {
    const current = itemRef.current
    const src = sourceRef.current
    if (!current?.file_path || nativeSvpPlayback) return
    const token = src.beginChange()
    const generation = nextSvpGeneration()
    const key = keyRef.current
    const stale = () => !src.isCurrentChange(token) || keyRef.current !== key
    setSvpLoading(true)
    setSvpError(null)
    await closeSession()
    const restart = (target) => startSVPStream(target, { quality, play: !videoRef.current?.paused })

    if (isWindowsOrMacDesktopApp() && typeof MediaSource !== 'undefined') {
      const session = new SvpMseSession(videoRef.current)
      sessionRef.current = session
      session.onError = (error) => {
        if (stale() || sessionRef.current !== session) return
        console.error('[SVP] Processing session failed:', error)
        fallBack('SVP processing failed; playing the original video', Number(videoRef.current?.currentTime) || position, true)
      }
      try {
        const answer = await session.open(current.file_path, position, generation)
        if (stale() || sessionRef.current !== session) return
        activeGeneration.current = generation
        src.installStream({ kind: 'mse', url: MSE_SENTINEL_URL, offset: 0, duration: Number(answer?.duration) || 0, play, restart: (target) => session.seek(target).catch(() => {}) })
        setSvpLoading(false)
        if (play) videoRef.current?.play().catch(() => {})
      } catch (error) {
        if (stale() || sessionRef.current !== session || isAbort(error)) return
        console.error('[SVP] Processing session failed to open:', error)
        fallBack('SVP processing failed; playing the original video', position, play)
      }
      return
    }

    try {
      const answer = await playVideoSVP(current.file_path, position, quality, generation)
      if (stale()) {
        stopSVPStream(nextSvpGeneration()).catch(() => {})
        return
      }
      if (answer?.skipped) {
        fallBack(answer.reason || 'SVP is not needed for this video', position, play)
        return
      }
      if (!answer?.success || !answer.stream_url) throw new Error(answer?.error || answer?.message || 'Failed to start SVP playback')
      activeGeneration.current = generation
      if (answer.source_resolution) src.setSourceResolution(answer.source_resolution)
      src.installStream({
        kind: 'svp',
        url: answer.stream_url,
        offset: position,
        duration: Number(answer.duration) || 0,
        play,
        restart,
        onFail: (message) => {
          console.error('[SVP] Stream failed:', message)
          stopSVPStream(nextSvpGeneration()).catch(() => {})
          activeGeneration.current = null
          setSvpError('SVP stream playback failed')
        },
      })
      setSvpLoading(false)
    } catch (error) {
      if (stale() || isAbort(error)) return
      console.error('[SVP] Failed to start SVP stream:', error)
      const detail = errorDetail(error, '')
      fallBack(detail ? `Failed to start SVP stream: ${detail}` : 'Failed to start SVP stream', position, play)
    }
  }, [nativeSvpPlayback, videoRef, closeSession, fallBack, setSvpError])

  const stopSVP = useCallback(() => {
    closeSession()
    if (activeGeneration.current !== null) stopSVPStream(nextSvpGeneration()).catch(() => {})
    activeGeneration.current = null
  }, [closeSession])

  // The user gives up waiting: the file plays on, and SVP does not start again for this item.
  const cancelSVPLoading = useCallback(() => {
    cancelledFor.current = keyRef.current
    const position = sourceRef.current.absoluteTime()
    stopSVP()
    setSvpLoading(false)
    sourceRef.current.playDirect(position, true)
  }, [stopSVP])

  const wanted = useRef(false)
  wanted.current = Boolean(svpConfig?.enabled) && svpInstalled && enabled && !nativeSvpPlayback

  // A new item starts interpolated playback when SVP is on, unless the user cancelled it; the
  // toggle and the side menu start it themselves at the position the user is at.
  useEffect(() => {
    if (!svpConfigLoaded || !wanted.current || !item?.file_path || cancelledFor.current === itemKey) return undefined
    const quality = sourceRef.current.quality
    startSVPStream(0, { quality: quality === 'original' ? null : quality })
    return () => {
      stopSVP()
      setSvpLoading(false)
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [itemKey, configLoads, enabled])

  useEffect(() => () => closeSession(), [closeSession])
  const nativeSvpActive = nativeSvpPlayback && Boolean(svpConfig?.enabled) && !casting && !source.stream
  const nativeEvents = useNativeSvpEvents(videoRef, itemKey, nativeSvpActive)
  useNativeSvpReports(videoRef, item, itemKey, nativeSvpActive, { element: nativeEvents.generation, holdsReports: nativeEvents.holdsReports })

  // The control bar's "SVP" button: numbered requests, the newest wins.
  const toggleSVP = useCallback(async () => {
    const number = ++toggleCounter.current
    const next = !(wish.current ?? Boolean(svpConfig?.enabled))
    wish.current = next
    const position = sourceRef.current.absoluteTime()
    const play = !videoRef.current?.paused
    const apply = (config) => {
      setSvpConfig((old) => ({ ...old, ...config }))
      if (next) {
        cancelledFor.current = null
        if (svpInstalled && !nativeSvpPlayback) startSVPStream(position, { play })
      } else {
        stopSVP()
        setSvpLoading(false)
        setSvpError(null)
        localStorage.setItem(QUALITY_KEY, 'original')
        if (sourceRef.current.stream) sourceRef.current.handleQualityChange('original')
      }
    }
    try {
      const answer = await updateSVPConfig({ enabled: next })
      if (number !== toggleCounter.current) return
      apply({ ...(answer || {}), enabled: next })
    } catch (error) {
      if (number !== toggleCounter.current) return
      toast.error(`Failed to change SVP playback: ${errorDetail(error, '')}`)
      const config = await getSVPConfig().catch(() => null)
      if (number !== toggleCounter.current) return
      if (config) {
        wish.current = Boolean(config.enabled)
        setSvpConfig(config)
      }
    }
  }, [svpConfig, svpInstalled, nativeSvpPlayback, videoRef, startSVPStream, stopSVP, setSvpError])

  // After the side menu closes: take up what the user saved there.
  const reloadAfterMenu = useCallback(async () => {
    const number = ++toggleCounter.current
    const key = keyRef.current
    const config = await getSVPConfig().catch(() => null)
    if (!config || number !== toggleCounter.current || key !== keyRef.current || sameJson(config, svpConfig)) return
    setSvpConfig(config)
    wish.current = Boolean(config.enabled)
    setSvpError(null)
    const position = sourceRef.current.absoluteTime()
    if (!config.enabled) {
      stopSVP()
      setSvpLoading(false)
      localStorage.setItem(QUALITY_KEY, 'original')
      if (sourceRef.current.stream) sourceRef.current.handleQualityChange('original')
    } else if (svpInstalled && !nativeSvpPlayback && enabled) {
      cancelledFor.current = null
      stopSVP()
      startSVPStream(position, { play: !videoRef.current?.paused })
    }
  }, [svpConfig, svpInstalled, nativeSvpPlayback, enabled, videoRef, startSVPStream, stopSVP, setSvpError])

  return {
    svpConfig, svpConfigLoaded, svpLoading, svpError, svpStream, nativeSvpPlayback, videoKey: nativeEvents.videoKey, videoGeneration: nativeEvents.generation,
    startSVPStream, stopSVP, cancelSVPLoading, toggleSVP, reloadAfterMenu, setSvpError,
  }
}
