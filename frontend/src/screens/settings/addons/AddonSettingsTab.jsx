import { useState } from 'react'
import CastSettings from '../CastSettings.jsx'
import AutoTaggerSettings from './AutoTaggerSettings.jsx'
import SvpSettings from './SvpSettings.jsx'
import Wd14SidecarSettings from './Wd14SidecarSettings.jsx'
import WhisperSettings from './WhisperSettings.jsx'
import { useAddonList, useAgeDetector } from './useAddonConfigs.js'

function AgeDetectorSettings() {
  const { installed, queuing, run } = useAgeDetector()
  return (
    <section className="settings-section age-detector-settings">
      <h3>Age Detector</h3>
      <p className="settings-hint">
        Detect faces and estimate ages in images. Enable automatic processing for each watched directory from the Directories page.
      </p>
      <div>
        Status: <span className={`badge ${installed ? 'available' : 'unavailable'}`}>{installed ? 'Installed' : 'Not installed'}</span>
      </div>
      <button type="button" disabled={queuing || !installed} onClick={run}>{queuing ? 'Queuing...' : 'Run on existing images'}</button>
    </section>
  )
}

// The configurable add-ons, in the order the tab offers them.
export const CONFIGURABLE_ADDONS = [
  ['auto-tagger', 'Auto Tagger', AutoTaggerSettings],
  ['age-detector', 'Age Detector', AgeDetectorSettings],
  ['whisper-subtitles', 'Whisper Subtitles', WhisperSettings],
  ['cast', 'Chromecast & DLNA', CastSettings],
  ['svp', 'SVP', SvpSettings],
  ['wd14-sidecar', 'WD14 Text Sidecars', Wd14SidecarSettings],
]

// The "addon-settings" tab: one panel per installed configurable add-on. The list is read when
// the settings screen opens, again each time the tab is shown, and whenever add-ons change (an
// install finished in the Addons tab), so a new add-on's panel is there without a reload.
export function AddonSettingsTab({ active = true }) {
  const addons = useAddonList(active)
  const [chosen, setChosen] = useState(null)
  if (addons === null) {
    return (
      <section className="settings-section addon-settings-tab">
        <h3>Add-on Settings</h3>
        <p>Loading...</p>
      </section>
    )
  }
  const offered = CONFIGURABLE_ADDONS.filter(([id]) => addons.some((a) => a.id === id && a.installed === true))
  const current = offered.find(([id]) => id === chosen) || offered[0]
  const Panel = current?.[2]
  return (
    <section className="settings-section addon-settings-tab">
      <h3>Add-on Settings</h3>
      {offered.length === 0 ? (
        <p>Install a configurable add-on from Addons to manage its settings here.</p>
      ) : (
        <>
          <nav className="addon-settings-nav" aria-label="Add-on settings">
            {offered.map(([id, label]) => (
              <button key={id} type="button" aria-pressed={current[0] === id} className={current[0] === id ? 'active' : ''} onClick={() => setChosen(id)}>
                {label}
              </button>
            ))}
          </nav>
          <Panel key={current[0]} />
        </>
      )}
    </section>
  )
}

export default AddonSettingsTab
