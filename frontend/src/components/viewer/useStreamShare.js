import { useCallback, useEffect, useRef, useState } from 'react'
import {
  createShareSession, getNetworkConfig, getShareNetworkInfo, stopShareSession, syncShareState, updateNetworkConfig,
} from '../../lib/api.js'

const DEBOUNCE_MS = 200
const HEARTBEAT_MS = 5000

// The address another device opens: the machine's local-network address and the port the server
// listens on while local-network access is on; otherwise this computer's own loopback address
// (the window's page address is no web address at all), which only this computer can open.
export function shareLinkFor(shareUrl, info, network, place = window.location) {
  // A page opened from another device already has an address that device reached.
  const loopback = /^(localhost|127\.\d+\.\d+\.\d+|\[::1\])$/.test(place.hostname)
  if (/^https?:$/.test(place.protocol) && !loopback) return { url: `${place.origin}${shareUrl}`, reachable: true }
  const port = info?.port || Number(place.port) || null
  const lanOn = network?.settings?.local_network_enabled === true
  if (lanOn && info?.local_ip && port) return { url: `http://${info.local_ip}:${port}${shareUrl}`, reachable: true }
  if (port) return { url: `http://127.0.0.1:${port}${shareUrl}`, reachable: false }
  return { url: `${place.origin}${shareUrl}`, reachable: false }
}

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
      const [info, network] = await Promise.all([
        getShareNetworkInfo().catch(() => null),
        getNetworkConfig().catch(() => null),
      ])
      const link = shareLinkFor(data.share_url, info, network)
      const next = {
        token: data.token,
        secret: data.controller_secret,
        path: data.share_url,
        url: link.url,
        reachable: link.reachable,
      }
      shareRef.current = next
      setShare(next)
      if (info) setNetworkInfo(info)
      const video = videoRef.current
      if (video) send({ is_playing: !video.paused, current_time: video.currentTime })
    } catch (error) {
      console.warn('[Share] Failed to start sharing:', error)
    }
  }, [imageId, directoryId, isVideoFile, videoRef, send])

  // Turns local-network access on from the popover; the link then names the local address. The
  // server opens to the network on its next start, which the answer says is needed.
  const [restartNeeded, setRestartNeeded] = useState(false)
  const enableLan = useCallback(async () => {
    try {
      const answer = await updateNetworkConfig({ local_network_enabled: true })
      const current = shareRef.current
      if (answer?.restart_required !== false) setRestartNeeded(true)
      if (!current) return
      const info = await getShareNetworkInfo().catch(() => networkInfo)
      const link = shareLinkFor(current.path, info, { settings: { local_network_enabled: true } })
      const next = { ...current, url: link.url, reachable: link.reachable }
      shareRef.current = next
      setShare(next)
    } catch (error) {
      console.warn('[Share] Failed to turn on local network access:', error)
    }
  }, [networkInfo])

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

  return {
    isSharing: sharing, shareUrl: share?.url ?? null, reachable: share?.reachable ?? false, networkInfo, restartNeeded,
    enableLan, startSharing, stopSharing,
  }
}
