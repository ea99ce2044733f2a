import { useCallback } from 'react'
import { useSearchParams } from 'react-router'
import PageFrame from './PageFrame.jsx'
import { SETTINGS_TABS } from '../components/Sidebar.jsx'
import TaskQueuePanel from '../components/taskQueue/TaskQueuePanel.jsx'
import GeneralSettingsTab from './settings/GeneralSettingsTab.jsx'
import VideoPlaybackSettings from './settings/VideoPlaybackSettings.jsx'
import LibraryMigrationSettings from './settings/LibraryMigrationSettings.jsx'
import NetworkSettings from './settings/NetworkSettings.jsx'
import UsersSettings from './settings/UsersSettings.jsx'
import MobileConnectPanel from './settings/MobileConnectPanel.jsx'
import ServerSettings from './settings/ServerSettings.jsx'
import { InstalledAddonSections } from './settings/addonSections.jsx'
import AddonsPanel from './settings/addons/AddonsPanel.jsx'
import AddonSettingsTab from './settings/addons/AddonSettingsTab.jsx'
import './settings/settings.css'

// Tabs whose content exists; the others show their title until they are built.
const TAB_CONTENT = {
  general: GeneralSettingsTab,
  video: VideoPlaybackSettings,
  network: NetworkSettings,
  users: UsersSettings,
  servers: ServerSettings,
  mobile: MobileConnectPanel,
  data: LibraryMigrationSettings,
  addons: AddonsPanel,
  'addon-settings': AddonSettingsTab,
}

// Every tab is mounted at once, so each loads its data when the screen opens; only the
// current one is shown.
// The shown tab lives in the address ("?tab=network"), so a reload or a shared link opens it
// again; an unknown name falls back to General.
export function SettingsPage() {
  const [params, setParams] = useSearchParams()
  const asked = params.get('tab')
  const tab = SETTINGS_TABS.some(([id]) => id === asked) ? asked : 'general'
  const setTab = useCallback((next) => {
    setParams((current) => {
      const updated = new URLSearchParams(current)
      if (next === 'general') updated.delete('tab')
      else updated.set('tab', next)
      return updated
    }, { replace: true })
  }, [setParams])
  return (
    <PageFrame backButton sidebarProps={{ settingsTab: tab, onSettingsTabChange: setTab }}>
      <h1 className="page-title">Settings</h1>
      {SETTINGS_TABS.map(([id, label]) => {
        const Content = TAB_CONTENT[id]
        return (
          <div key={id} className={`settings-tab-content${tab === id ? ' active' : ''}`} data-tab={id} hidden={tab !== id}>
            {Content ? <Content active={tab === id} /> : <h2 className="settings-tab-title">{label}</h2>}
            {id === 'tasks' && tab === 'tasks' && <TaskQueuePanel />}
            {id === 'addon-settings' && <InstalledAddonSections />}
          </div>
        )
      })}
    </PageFrame>
  )
}

export default SettingsPage
