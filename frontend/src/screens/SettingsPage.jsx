import { useState } from 'react'
import PageFrame from './PageFrame.jsx'
import { SETTINGS_TABS } from '../components/Sidebar.jsx'
import TaskQueuePanel from '../components/taskQueue/TaskQueuePanel.jsx'

// Placeholder until the settings tabs are built; the sidebar already switches between them.
export function SettingsPage() {
  const [tab, setTab] = useState('general')
  const label = SETTINGS_TABS.find(([id]) => id === tab)?.[1]
  return (
    <PageFrame backButton sidebarProps={{ settingsTab: tab, onSettingsTabChange: setTab }}>
      <h1 className="page-title">Settings</h1>
      <h2 className="settings-tab-title">{label}</h2>
      {tab === 'tasks' && <TaskQueuePanel />}
    </PageFrame>
  )
}

export default SettingsPage
