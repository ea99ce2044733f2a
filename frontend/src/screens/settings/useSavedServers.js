import { useCallback, useEffect, useState } from 'react'
import { errorDetail, updateServerConfig } from '../../lib/apiClient.js'
import { addServer, getActiveServerId, getServers, removeServer, setActiveServerId, updateServer } from '../../lib/servers.js'
import toast from '../../lib/toast.js'

// Makes `id` the server the page uses, reached at `url` when given. A server the client cannot
// switch to fails here, and the page stays on the one it used.
export async function activateServer(id, url) {
  const before = getActiveServerId()
  setActiveServerId(id)
  try {
    await updateServerConfig(url)
  } catch (e) {
    setActiveServerId(before)
    throw e
  }
}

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

  // Answers whether the page now uses `id`. A refusal is shown and the page stays on the server
  // it used.
  const choose = async (id) => {
    try {
      await activateServer(id)
    } catch (e) {
      toast.error(`Failed to switch server: ${errorDetail(e, 'Unknown error')}`)
      return false
    }
    setActiveId(id)
    onServerChange?.()
    return true
  }

  // A refusal is shown, and the list read again as it stands.
  const remove = async (id) => {
    try {
      await removeServer(id)
      await applied()
    } catch (e) {
      toast.error(`Failed to remove server: ${errorDetail(e, 'Unknown error')}`)
      await load()
    }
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
