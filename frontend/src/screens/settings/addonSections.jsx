import { useAddons } from '../../lib/addonStatus.js'
import CastSettings from './CastSettings.jsx'
import CurationGameSettings from './CurationGameSettings.jsx'

// The settings sections of the casting and curation add-ons, by add-on id, for the add-on
// settings tab; each is offered while its add-on is installed.
export const ADDON_SECTIONS = { cast: CastSettings, 'curation-game': CurationGameSettings }

export function InstalledAddonSections() {
  const { loading, isInstalled } = useAddons()
  if (loading) return null
  return Object.entries(ADDON_SECTIONS)
    .filter(([id]) => isInstalled(id))
    .map(([id, Section]) => <Section key={id} />)
}
