import { useEffect, useState } from 'react'
import { getVideoPlaybackConfig } from '../../lib/api.js'
import { isDesktopApp } from '../../lib/runtime.js'

const TAG = '[NativeVideo]'

// Where the viewport goes: the box the viewer gives its video, in the window's coordinates.
function viewportOf(element, visible = true) {
  const box = (element?.parentElement || element)?.getBoundingClientRect?.()
  if (!box) return null
  return {
    x: Math.max(0, Math.round(box.left)),
    y: Math.max(0, Math.round(box.top)),
    width: Math.max(1, Math.round(box.width)),
    height: Math.max(1, Math.round(box.height)),
    visible,
  }
}

// The desktop's own player for the viewer's video. When the video settings choose it
// (desktop_player_mode other than "react") and the desktop shell is there, the video is opened
// natively and the shell's overlay is kept over the viewer's video box; the answer or a later
// snapshot of "web_fallback" hands the video back to the web player. `mode` is "deciding" until
// that is known, then "native" or "web"; the web player starts only on "web".
export function useNativeVideo(item, videoRef, { enabled = true } = {}) {
  const usable = enabled && isDesktopApp() && item?.id != null && Boolean(item?.file_path)
  const [mode, setMode] = useState(usable ? 'deciding' : 'web')

  useEffect(() => {
    if (!usable) {
      setMode('web')
      return undefined
    }
    setMode('deciding')
    let cancelled = false
    let generation = null
    let unlisten = () => {}
    let stopPlacing = () => {}
    const fallBack = (why) => {
      if (why) console.warn(`${TAG} playing in the web player:`, why)
      stopPlacing()
      if (!cancelled) setMode('web')
    }
    ;(async () => {
      const [{ invoke }, { listen }] = await Promise.all([import('../../lib/shell/core.js'), import('../../lib/shell/event.js')])
      const config = await getVideoPlaybackConfig().catch(() => null)
      const choice = config?.desktop_player_mode
      if (cancelled) return
      if (!choice || choice === 'react') return fallBack()
      await invoke('native_video_set_desktop_player_mode', { mode: choice })
      const snapshot = await invoke('native_video_open', { itemId: item.id, path: item.file_path, resumePosition: 0 })
      if (snapshot?.generation != null) generation = snapshot.generation
      if (cancelled) return
      if (!snapshot || snapshot.presentation === 'web_fallback') return fallBack(snapshot ? 'web_fallback' : 'no snapshot')
      unlisten = await listen('native-video-snapshot', ({ payload }) => {
        if (payload?.generation === generation && payload.presentation === 'web_fallback') fallBack('web_fallback')
      })
      if (cancelled) return
      const place = () => {
        const request = viewportOf(videoRef.current)
        if (request) invoke('native_video_set_viewport', { request }).catch((e) => console.warn(`${TAG} viewport:`, e))
      }
      const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(place) : null
      const target = videoRef.current?.parentElement || videoRef.current
      if (observer && target) observer.observe(target)
      window.addEventListener('resize', place)
      stopPlacing = () => {
        observer?.disconnect()
        window.removeEventListener('resize', place)
      }
      setMode('native')
      place()
    })().catch((error) => fallBack(error?.message || String(error)))

    return () => {
      cancelled = true
      unlisten()
      stopPlacing()
      if (generation == null) return
      import('../../lib/shell/core.js').then(({ invoke }) => {
        invoke('native_video_release_viewport', { generation }).catch(() => {})
        invoke('native_video_set_paused', { paused: true }).catch(() => {})
      })
    }
    // The item's identity decides; a new object for the same item does not reopen it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [usable, item?.id, item?.file_path, videoRef])

  return { mode, native: mode === 'native', web: mode === 'web' }
}
