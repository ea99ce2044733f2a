import { useLocation } from 'react-router'
import { WATCH_HISTORY_EVENT } from '../components/viewer/useWatchPosition.js'
import { ADDONS_CHANGED_EVENT } from '../lib/addonStatus.js'
import { useLibraryEvents } from './useLibraryEvents.js'

// What another client changed reaches this page's screens as the window events they already
// follow: a stored watch position (Continue Watching) and an add-on installed, removed, started
// or stopped (every screen that shows add-on features).
export function relayLibraryEvent(event, target = window) {
  if (event?.type === 'image_updated' && event.data && 'watch_history' in event.data) {
    target.dispatchEvent(new CustomEvent(WATCH_HISTORY_EVENT, { detail: event.data }))
  } else if (event?.type === 'addon_updated') {
    target.dispatchEvent(new Event(ADDONS_CHANGED_EVENT))
  }
}

function Relay() {
  useLibraryEvents(relayLibraryEvent)
  return null
}

// The library's own screens only: a share link's page belongs to a visitor who has no library
// to follow.
export function LibraryChangeRelay() {
  const { pathname } = useLocation()
  return /^\/(watch|share)\//.test(pathname) ? null : <Relay />
}

export default LibraryChangeRelay
