import { setActiveServerId, LOCAL_SERVER } from '../lib/servers.js'
import { updateServerConfig } from '../lib/api.js'
import { isMobileApp } from '../lib/runtime.js'

// Choice of the server to use. A fuller screen with pairing comes with the server settings.
export function ServerSelectScreen({ servers = [], statuses = {}, error, onConnect }) {
  const choose = async (id) => {
    setActiveServerId(id)
    await updateServerConfig()
    if (!isMobileApp()) window.location.reload()
    else onConnect?.()
  }
  const entries = isMobileApp() ? servers : [LOCAL_SERVER, ...servers]
  return (
    <div className="app server-select">
      <div className="server-select-content">
        <h1>Choose a server</h1>
        {error && <div className="server-select-error">{error}</div>}
        {entries.length === 0 && <p>No paired servers yet.</p>}
        <ul className="server-list">
          {entries.map((s) => (
            <li key={s.id} className="server-item">
              <button type="button" onClick={() => choose(s.id)}>
                <span className="server-name">{s.name}</span>
                {!s.isLocal && <span className={`server-status ${statuses[s.id] || 'unknown'}`}>{statuses[s.id] || 'unknown'}</span>}
              </button>
            </li>
          ))}
        </ul>
      </div>
    </div>
  )
}

export default ServerSelectScreen
