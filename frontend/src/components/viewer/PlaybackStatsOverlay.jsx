// A frame-rate readout for diagnosis (key i), and the key b that hides every control.
import { useEffect, useRef, useState } from 'react'

const rate = (n) => n.toFixed(1)

export function PlaybackStatsOverlay({ videoRef, visible, bare = false }) {
  const [text, setText] = useState('Loading...')
  const bareRef = useRef(bare)
  bareRef.current = bare

  useEffect(() => {
    if (!visible) return undefined
    setText('Loading...')
    let alive = true
    let raf = 0
    let rvfc = 0
    let rafCount = 0
    let rvfcCount = 0
    let last = performance.now()
    let lastPresented = null
    let lastDropped = null
    const frame = () => {
      rafCount += 1
      raf = requestAnimationFrame(frame)
    }
    raf = requestAnimationFrame(frame)
    const video = videoRef.current
    const onVideoFrame = () => {
      rvfcCount += 1
      if (alive && videoRef.current?.requestVideoFrameCallback) rvfc = videoRef.current.requestVideoFrameCallback(onVideoFrame)
    }
    if (video?.requestVideoFrameCallback) rvfc = video.requestVideoFrameCallback(onVideoFrame)
    const timer = setInterval(() => {
      const now = performance.now()
      const seconds = Math.max(0.001, (now - last) / 1000)
      last = now
      const v = videoRef.current
      const lines = [`rAF: ${rate(rafCount / seconds)} fps | ${bareRef.current ? 'BARE MODE' : 'press B for bare'}`]
      if (v && !v.paused) {
        const q = v.getVideoPlaybackQuality?.()
        if (q) {
          const presented = q.totalVideoFrames - q.droppedVideoFrames
          const dropped = q.droppedVideoFrames
          if (lastPresented !== null) lines.push(`Presented: ${rate((presented - lastPresented) / seconds)} fps`)
          if (lastDropped !== null) lines.push(`Dropped: ${dropped - lastDropped} (${dropped} total)`)
          lastPresented = presented
          lastDropped = dropped
        }
        lines.push(`RVFC: ${rate(rvfcCount / seconds)} fps`)
      }
      lines.push(`Size: ${v?.videoWidth || 0}x${v?.videoHeight || 0}`)
      rafCount = 0
      rvfcCount = 0
      setText(lines.join('\n'))
    }, 1000)
    return () => {
      alive = false
      cancelAnimationFrame(raf)
      if (rvfc && videoRef.current?.cancelVideoFrameCallback) videoRef.current.cancelVideoFrameCallback(rvfc)
      clearInterval(timer)
    }
  }, [visible, videoRef])

  if (!visible) return null
  return <pre className="playback-stats-overlay">{text}</pre>
}

export default PlaybackStatsOverlay
