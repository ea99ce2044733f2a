import { useCallback, useEffect, useState } from 'react'
import { updateServerConfig } from '../../lib/api.js'
import { addServer, getActiveServerId, getServers, removeServer, setActiveServerId, updateServer } from '../../lib/servers.js'

// The saved servers and which one the page uses (both null until read; read only when `managed`),
// with their changes. After each change the client follows the active server and
// `onServerChange` runs.
export function useSavedServers(managed, onServerChange) {
  const [servers, setServers] = useState(null)
  const [activeId, setActiveId] = useState(null)

  const load = useCallback(async () => {
    const [list, active] = await Promise.all([getServers(), Promise.resolve(getActiveServerId())])
    setServers(list)
    setActiveId(active)
  }, [])
  useEffect(() => {
    if (managed) load()
  }, [managed, load])

  // The list changed (here or by a scanned pairing): read it again.
  const applied = async () => {
    await load()
    await updateServerConfig()
    onServerChange?.()
  }

  const choose = async (id) => {
    setActiveServerId(id)
    setActiveId(id)
    await updateServerConfig()
    onServerChange?.()
  }

  const remove = async (id) => {
    await removeServer(id)
    await applied()
  }

  // `id` null adds a server. `onStored` runs once the record is stored, before the list is read
  // again. A refused record fails here, before `onStored`.
  const save = async (id, record, onStored) => {
    if (id) await updateServer(id, record)
    else await addServer(record)
    onStored?.()
    await applied()
  }

  return { servers, activeId, choose, remove, save, applied }
}
