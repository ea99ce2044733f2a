import { useVideoPlaybackConfig } from './useSettingsData.js'

// The video tab: automatic advance to the next video and its countdown.
export function VideoPlaybackSettings() {
  const { config, saving, save } = useVideoPlaybackConfig()
  if (!config) return null

  return (
    <section className="settings-section video-playback-settings">
      <h3>Video Playback</h3>
      <label className="settings-check">
        <input
          type="checkbox"
          checked={Boolean(config.auto_advance_enabled)}
          disabled={saving}
          onChange={(e) => save({ auto_advance_enabled: e.target.checked })}
        />
        Auto-advance to next video when current one ends
      </label>
      {config.auto_advance_enabled && (
        <label className="settings-field">
          Countdown delay (seconds)
          <input
            type="number"
            min={1}
            max={30}
            disabled={saving}
            defaultValue={config.auto_advance_delay}
            key={config.auto_advance_delay}
            onBlur={(e) => {
              const n = Number.parseInt(e.target.value, 10)
              const delay = Number.isNaN(n) ? 5 : n
              if (delay !== config.auto_advance_delay) save({ auto_advance_delay: delay })
            }}
            onKeyDown={(e) => e.key === 'Enter' && e.currentTarget.blur()}
          />
        </label>
      )}
    </section>
  )
}

export default VideoPlaybackSettings
