// Which add-ons are installed and running, shared by every screen that shows add-on features.
// One list per page, at most 10 seconds old; concurrent readers join one request.
import { useCallback, useEffect, useState } from 'react'
import { getAddons } from './api.js'

export const ADDON_STATUS_MAX_AGE_MS = 10000
export const ADDONS_CHANGED_EVENT = 'mirrowdale-addons-changed'

const cache = { list: null, time: 0, pending: null }

const listOf = (answer) => (Array.isArray(answer) ? answer : Array.isArray(answer?.addons) ? answer.addons : [])

export function invalidateAddonStatusCache() {
  cache.list = null
  cache.time = 0
  cache.pending = null
}

export function loadAddonStatuses(now = Date.now()) {
  if (cache.list && now - cache.time < ADDON_STATUS_MAX_AGE_MS) return Promise.resolve(cache.list)
  if (cache.pending) return cache.pending
  const request = getAddons()
    .then((answer) => {
      const list = listOf(answer)
      if (cache.pending === request) {
        cache.list = list
        cache.time = Date.now()
      }
      return list
    })
    .catch((error) => {
      console.error('[Addons] Failed to load add-on statuses:', error)
      return cache.list || []
    })
    .finally(() => {
      if (cache.pending === request) cache.pending = null
    })
  cache.pending = request
  return request
}

const isInstalledIn = (list, id) => list.some((a) => a.id === id && a.installed === true)
const isRunningIn = (list, id) => list.some((a) => a.id === id && a.status === 'running')

export function useAddons() {
  const [state, setState] = useState({ loading: true, addons: [] })
  useEffect(() => {
    let alive = true
    const load = () => loadAddonStatuses().then((addons) => alive && setState({ loading: false, addons }))
    const onChanged = () => {
      invalidateAddonStatusCache()
      load()
    }
    load()
    window.addEventListener(ADDONS_CHANGED_EVENT, onChanged)
    return () => {
      alive = false
      window.removeEventListener(ADDONS_CHANGED_EVENT, onChanged)
    }
  }, [])
  const isInstalled = useCallback((id) => isInstalledIn(state.addons, id), [state.addons])
  const isRunning = useCallback((id) => isRunningIn(state.addons, id), [state.addons])
  return { loading: state.loading, addons: state.addons, isInstalled, isRunning }
}

export function useAddonStatus(addonId) {
  const { loading, addons } = useAddons()
  const addon = addons.find((a) => a.id === addonId) || null
  return { loading, addon, installed: addon?.installed === true, running: addon?.status === 'running' }
}
