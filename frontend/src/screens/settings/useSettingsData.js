// The server's side of the smaller settings sections: each hook reads its section when the
// section mounts and writes the changes it is given.
import { useState } from 'react'
import { getAddon, getVideoPlaybackConfig, updateVideoPlaybackConfig } from '../../lib/api.js'
import { useLoaded } from '../../lib/useLoaded.js'

// The video tab's settings. A change shows at once and is replaced by the server's answer.
export function useVideoPlaybackConfig() {
  const [config, setConfig] = useLoaded(getVideoPlaybackConfig, [], { failure: 'Failed to load video playback config:' })
  const [saving, setSaving] = useState(false)
  const save = async (change) => {
    setSaving(true)
    setConfig((c) => ({ ...c, ...change }))
    try {
      setConfig(await updateVideoPlaybackConfig(change))
    } catch (e) {
      console.error('Failed to save video playback config:', e)
    } finally {
      setSaving(false)
    }
  }
  return { config, saving, save }
}

// The cast add-on's record: null until it is read, empty when it could not be.
export function useCastAddon() {
  const [addon] = useLoaded(
    () =>
      getAddon('cast').then(
        (answer) => answer?.addon || {},
        (e) => {
          console.error('Failed to load cast add-on status:', e)
          return {}
        },
      ),
    [],
  )
  return addon
}
