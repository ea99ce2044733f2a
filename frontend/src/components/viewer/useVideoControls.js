// Everything the user touches while a video plays: the timeline in source time (across stream
// offsets), volume, speed, frame stepping and display mode. The time text, progress bar and
// playhead are written straight into their elements on every time update.
import { useCallback, useEffect, useRef, useState } from 'react'
import { formatTime } from './viewerRules.js'
import { clampTime, clampVolume, FRAME_STEP_SECONDS, fasterSpeed, nextDisplayMode, pointerFraction, slowerSpeed } from './playerRules.js'

export function useVideoControls(videoRef, { source, audio, itemKey, onPause, onSeek }) {
  const [isPlaying, setIsPlaying] = useState(true)
  const [duration, setDuration] = useState(0)
  const [isDragging, setIsDragging] = useState(false)
  const [dragTime, setDragTime] = useState(0)
  const [displayMode, setDisplayMode] = useState('fit')
  const [naturalSize, setNaturalSize] = useState({ width: 0, height: 0 })
  const [speed, setSpeed] = useState(1)
  const [volume, setVolume] = useState(1)
  const [isMuted, setIsMuted] = useState(false)
  const timeTextRef = useRef(null)
  const progressRef = useRef(null)
  const playheadRef = useRef(null)
  const currentTimeRef = useRef(0)
  const durationRef = useRef(0)
  const dragRef = useRef({ active: false, time: 0 })
  const sourceRef = useRef(source)
  sourceRef.current = source

  const paint = useCallback((time) => {
    const d = durationRef.current
    const pct = d > 0 ? `${Math.min(100, Math.max(0, (time / d) * 100))}%` : '0%'
    if (timeTextRef.current) timeTextRef.current.textContent = formatTime(time)
    if (progressRef.current) progressRef.current.style.width = pct
    if (playheadRef.current) playheadRef.current.style.left = pct
  }, [])

  // Every item starts playing from 0 at normal speed in fit mode; volume and mute carry over.
  const resetPlaybackState = useCallback(() => {
    setIsPlaying(true)
    setDuration(0)
    durationRef.current = 0
    currentTimeRef.current = 0
    dragRef.current = { active: false, time: 0 }
    setIsDragging(false)
    setDisplayMode('fit')
    setNaturalSize({ width: 0, height: 0 })
    setSpeed(1)
    if (videoRef.current) {
      videoRef.current.defaultPlaybackRate = 1
      videoRef.current.playbackRate = 1
    }
    paint(0)
  }, [videoRef, paint])
  useEffect(() => resetPlaybackState(), [itemKey, resetPlaybackState])

  const handleTimeUpdate = useCallback(() => {
    const src = sourceRef.current
    if (dragRef.current.active || src.pendingSeek !== null || src.streamTransitioningRef?.current) return
    const time = src.absoluteTime()
    currentTimeRef.current = time
    paint(time)
  }, [paint])

  // The duration only grows: the source's length where a stream knows it, else the element's.
  const handleLoadedMetadata = useCallback((onSize) => {
    const video = videoRef.current
    if (!video) return
    const src = sourceRef.current
    const d = src.totalDuration()
    if (Number.isFinite(d) && d > 0 && d > durationRef.current) {
      durationRef.current = d
      setDuration(d)
    }
    const size = { width: video.videoWidth || 0, height: video.videoHeight || 0 }
    setNaturalSize((old) => (old.width === size.width && old.height === size.height ? old : size))
    if (size.width > 0 && size.height > 0 && !src.stream) onSize?.(size)
    paint(currentTimeRef.current)
  }, [videoRef, paint])

  const onSeekRef = useRef(onSeek)
  onSeekRef.current = onSeek
  // Every seek here is the user's own: the timeline, the keys, the taps and "Resume".
  const seekAbsolute = useCallback((target) => {
    onSeekRef.current?.()
    const t = clampTime(target, durationRef.current)
    currentTimeRef.current = t
    paint(t)
    const video = videoRef.current
    const src = sourceRef.current
    if (!video) return
    if (!src.stream && typeof video.fastSeek === 'function') video.fastSeek(t)
    else src.seekTo(t)
  }, [videoRef, paint])

  const seekVideo = useCallback((amount) => {
    const video = videoRef.current
    if (!video) return
    const wasPlaying = !video.paused
    seekAbsolute(sourceRef.current.absoluteTime() + amount)
    if (!sourceRef.current.stream && wasPlaying && video.paused) video.play().catch(() => {})
  }, [videoRef, seekAbsolute])

  const toggleVideoPlay = useCallback(() => {
    const video = videoRef.current
    if (!video) return
    if (video.paused || video.ended) video.play().catch(() => {})
    else video.pause()
  }, [videoRef])
  const handleVideoPlay = useCallback(() => setIsPlaying(true), [])
  const handleVideoPause = useCallback(() => {
    setIsPlaying(false)
    onPause?.()
  }, [onPause])

  // Timeline: a press seeks at once, a drag only moves the shown time, the release seeks there.
  const fractionTime = (e, el) => pointerFraction(e.clientX, el.getBoundingClientRect()) * durationRef.current
  const showDrag = (t) => {
    dragRef.current.time = t
    setDragTime(t)
    paint(t)
  }
  const handleSeekStart = useCallback((e) => {
    if (!(durationRef.current > 0)) return
    const t = fractionTime(e, e.currentTarget)
    dragRef.current = { active: true, time: t }
    setIsDragging(true)
    showDrag(t)
    seekAbsolute(t)
  }, [seekAbsolute]) // eslint-disable-line react-hooks/exhaustive-deps
  const handleSeekMove = useCallback((e) => {
    if (!dragRef.current.active) return
    showDrag(fractionTime(e, e.currentTarget))
  }, []) // eslint-disable-line react-hooks/exhaustive-deps
  const handleSeekEnd = useCallback(() => {
    if (!dragRef.current.active) return
    dragRef.current.active = false
    setIsDragging(false)
    seekAbsolute(dragRef.current.time)
  }, [seekAbsolute])
  const touchPoint = (e) => e.touches?.[0] || e.changedTouches?.[0]
  const handleSeekTouchStart = useCallback((e) => {
    e.preventDefault()
    const p = touchPoint(e)
    if (!p) return
    handleSeekStart({ clientX: p.clientX, currentTarget: e.currentTarget })
  }, [handleSeekStart])
  const handleSeekTouchMove = useCallback((e) => {
    const p = touchPoint(e)
    if (p) handleSeekMove({ clientX: p.clientX, currentTarget: e.currentTarget })
  }, [handleSeekMove])
  const handleSeekTouchEnd = useCallback(() => handleSeekEnd(), [handleSeekEnd])

  const applyVolume = useCallback((v) => {
    const next = clampVolume(v)
    setVolume(next)
    setIsMuted(next === 0)
    if (!audio.setOutputVolume(next)) {
      const video = videoRef.current
      if (video) {
        video.volume = next
        video.muted = next === 0
      }
    }
  }, [audio, videoRef])
  const handleVolumeChange = useCallback((e) => applyVolume(Number(e.target.value)), [applyVolume])
  const adjustVolume = useCallback((delta) => applyVolume(volume + delta), [applyVolume, volume])
  const toggleMute = useCallback(() => {
    const next = !isMuted
    setIsMuted(next)
    const restore = volume > 0 ? volume : 1
    if (!next && volume === 0) setVolume(restore)
    audio.setOutputMuted(next, restore)
  }, [audio, isMuted, volume])

  const setRate = useCallback((rate) => {
    setSpeed(rate)
    const video = videoRef.current
    if (video) {
      video.defaultPlaybackRate = rate
      video.playbackRate = rate
    }
  }, [videoRef])
  const increaseSpeed = useCallback(() => setRate(fasterSpeed(speed)), [setRate, speed])
  const decreaseSpeed = useCallback(() => setRate(slowerSpeed(speed)), [setRate, speed])
  const resetSpeed = useCallback(() => setRate(1), [setRate])
  // One frame on while paused, never past the end.
  const frameAdvance = useCallback(() => {
    const video = videoRef.current
    if (!video || !video.paused) return
    const end = Number.isFinite(video.duration) ? video.duration : Infinity
    video.currentTime = Math.min(end, video.currentTime + FRAME_STEP_SECONDS)
  }, [videoRef])
  const cycleDisplayMode = useCallback(() => setDisplayMode(nextDisplayMode), [])

  return {
    isPlaying, duration, isDragging, dragTime, displayMode, naturalSize, speed, volume, isMuted,
    timeTextRef, progressRef, playheadRef, currentTimeRef, durationRef,
    seekVideo, seekAbsolute, toggleVideoPlay, handleVideoPlay, handleVideoPause, handleTimeUpdate, handleLoadedMetadata,
    handleSeekStart, handleSeekMove, handleSeekEnd, handleSeekTouchStart, handleSeekTouchMove, handleSeekTouchEnd,
    handleVolumeChange, toggleMute, increaseSpeed, decreaseSpeed, resetSpeed, frameAdvance, adjustVolume, cycleDisplayMode,
    resetPlaybackState,
  }
}
