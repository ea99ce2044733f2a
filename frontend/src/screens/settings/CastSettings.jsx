import { useCastAddon } from './useSettingsData.js'

// The cast add-on's section: devices are chosen in the viewer, so this only says whether casting
// can run now.
export function CastSettings() {
  const addon = useCastAddon()

  const status = typeof addon?.status === 'string' ? addon.status : null
  return (
    <section className="settings-section cast-settings">
      <h3>Chromecast &amp; DLNA</h3>
      {addon === null ? (
        <p>Loading...</p>
      ) : (
        <>
          <p className="settings-hint">Cast devices are discovered and selected from the media viewer. Install and start this add-on from Addons before casting.</p>
          <p>
            Status: <span className={`addon-status ${status === 'running' ? 'available' : 'unavailable'}`}>{status || 'Unavailable'}</span>
          </p>
        </>
      )}
    </section>
  )
}

export default CastSettings
