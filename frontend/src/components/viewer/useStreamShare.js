import { useCallback, useEffect, useRef, useState } from 'react'
import { createShareSession, getShareNetworkInfo, stopShareSession, syncShareState } from '../../lib/api.js'

const DEBOUNCE_MS = 200
const HEARTBEAT_MS = 5000

// A share link for the video in the viewer: while sharing, the element's play, pause, seek and
// rate changes are sent (debounced) with the controller secret the server answered at creation,
// and every 5 seconds while playing the state is sent again. Share requests fail silently.
export default function useStreamShare(videoRef, { imageId, directoryId, isVideoFile }) {
  const [share, setShare] = useState(null)
  const [networkInfo, setNetworkInfo] = useState(null)
  const shareRef = useRef(null)
  const pending = useRef(null)

  const send = useCallback((state) => {
    const current = shareRef.current
    if (!current) return
    clearTimeout(pending.current)
    pending.current = setTimeout(() => {
      pending.current = null
      syncShareState(current.token, { ...state, controller_secret: current.secret }).catch(() => {})
    }, DEBOUNCE_MS)
  }, [])

  const startSharing = useCallback(async () => {
    if (!isVideoFile || imageId === undefined || imageId === null) return
    try {
      const data = await createShareSession(imageId, directoryId ?? null)
      const next = {
        token: data.token,
        secret: data.controller_secret,
        url: `${window.location.origin}${data.share_url}`,
      }
      shareRef.current = next
      setShare(next)
      getShareNetworkInfo().then((info) => setNetworkInfo(info)).catch(() => {})
      const video = videoRef.current
      if (video) send({ is_playing: !video.paused, current_time: video.currentTime })
    } catch (error) {
      console.warn('[Share] Failed to start sharing:', error)
    }
  }, [imageId, directoryId, isVideoFile, videoRef, send])

  const stopSharing = useCallback(() => {
    const current = shareRef.current
    clearTimeout(pending.current)
    shareRef.current = null
    setShare(null)
    setNetworkInfo(null)
    if (current) stopShareSession(current.token).catch(() => {})
  }, [])

  // Closing the viewer ends the share.
  useEffect(() => () => {
    const current = shareRef.current
    clearTimeout(pending.current)
    if (current) stopShareSession(current.token).catch(() => {})
  }, [])

  const sharing = share !== null
  useEffect(() => {
    const video = videoRef.current
    if (!sharing || !video) return undefined
    const report = () => send({ is_playing: !video.paused, current_time: video.currentTime })
    const events = ['play', 'pause', 'seeked', 'ratechange']
    events.forEach((name) => video.addEventListener(name, report))
    const heartbeat = setInterval(() => {
      if (!video.paused) report()
    }, HEARTBEAT_MS)
    return () => {
      events.forEach((name) => video.removeEventListener(name, report))
      clearInterval(heartbeat)
    }
  }, [sharing, videoRef, send])

  return { isSharing: sharing, shareUrl: share?.url ?? null, networkInfo, startSharing, stopSharing }
}
