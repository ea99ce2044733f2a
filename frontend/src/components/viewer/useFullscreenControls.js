import { useCallback, useEffect, useRef, useState } from 'react'
import { isMobileApp } from '../../lib/runtime.js'

export const HIDE_CONTROLS_MS = 3000

const fullscreenElement = () => document.fullscreenElement || document.webkitFullscreenElement || null
const hasFullscreenApi = () =>
  typeof document !== 'undefined' &&
  Boolean(document.documentElement.requestFullscreen || document.documentElement.webkitRequestFullscreen)

function enter(el) {
  const target = el || document.documentElement
  return (target.requestFullscreen || target.webkitRequestFullscreen).call(target)
}
function leave() {
  return (document.exitFullscreen || document.webkitExitFullscreen).call(document)
}

// Auto-hiding controls and fullscreen of the viewer. On a phone inside the shell, or where the
// page has no fullscreen interface, the hook keeps its own flag and drives the phone's
// immersive mode when the shell offers it.
export function useFullscreenControls(containerRef) {
  const [showUI, setShowUI] = useState(true)
  const [documentFullscreen, setDocumentFullscreen] = useState(false)
  const [ownFullscreen, setOwnFullscreen] = useState(false)
  const ownOn = useRef(false)
  const [ownFlag, setOwnFlag] = useState(() => isMobileApp() || !hasFullscreenApi())
  const timer = useRef(null)
  const revealTap = useRef(false)
  const shown = useRef(true)
  const immersive = useRef(false)

  const resetHideTimer = useCallback(() => {
    shown.current = true
    setShowUI(true)
    clearTimeout(timer.current)
    timer.current = setTimeout(() => {
      shown.current = false
      setShowUI(false)
    }, HIDE_CONTROLS_MS)
  }, [])

  useEffect(() => {
    resetHideTimer()
    return () => clearTimeout(timer.current)
  }, [resetHideTimer])

  useEffect(() => {
    const onChange = () => setDocumentFullscreen(Boolean(fullscreenElement()))
    document.addEventListener('fullscreenchange', onChange)
    document.addEventListener('webkitfullscreenchange', onChange)
    return () => {
      document.removeEventListener('fullscreenchange', onChange)
      document.removeEventListener('webkitfullscreenchange', onChange)
    }
  }, [])

  const setImmersive = useCallback((on) => {
    const bridge = window.AndroidImmersive
    if (!bridge) return
    try {
      if (on) bridge.enter?.()
      else bridge.exit?.()
      immersive.current = on
    } catch (error) {
      console.error('Fullscreen error:', error)
    }
  }, [])

  useEffect(() => () => {
    if (immersive.current) setImmersive(false)
  }, [setImmersive])

  const handleToggleFullscreen = useCallback(async () => {
    if (ownFlag) {
      ownOn.current = !ownOn.current
      setImmersive(ownOn.current)
      setOwnFullscreen(ownOn.current)
      return
    }
    try {
      if (fullscreenElement()) await leave()
      else await enter(containerRef.current)
    } catch (error) {
      console.error('Fullscreen error:', error)
      setOwnFlag(true)
      ownOn.current = !ownOn.current
      setOwnFullscreen(ownOn.current)
    }
  }, [ownFlag, containerRef, setImmersive])

  const handleMouseMove = useCallback(() => resetHideTimer(), [resetHideTimer])
  const handleTouchInteractionStart = useCallback(() => {
    if (!shown.current) revealTap.current = true
    resetHideTimer()
  }, [resetHideTimer])
  const consumeRevealTap = useCallback(() => {
    const was = revealTap.current
    revealTap.current = false
    return was
  }, [])
  const cancelRevealTap = useCallback(() => {
    revealTap.current = false
  }, [])

  return {
    showUI, isFullscreen: ownFlag ? ownFullscreen : documentFullscreen, resetHideTimer, handleMouseMove,
    handleTouchInteractionStart, consumeRevealTap, cancelRevealTap, handleToggleFullscreen,
  }
}

export default useFullscreenControls
