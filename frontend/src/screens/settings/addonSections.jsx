import { useAddons } from '../../lib/addonStatus.js'
import CurationGameSettings from './CurationGameSettings.jsx'

// The settings sections the add-on settings tab shows below the configurable add-ons' panels, by
// add-on id; each is offered while its add-on is installed.
export const ADDON_SECTIONS = { 'curation-game': CurationGameSettings }

export function InstalledAddonSections() {
  const { loading, isInstalled } = useAddons()
  if (loading) return null
  return Object.entries(ADDON_SECTIONS)
    .filter(([id]) => isInstalled(id))
    .map(([id, Section]) => <Section key={id} />)
}
