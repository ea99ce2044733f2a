import {
  clearDirectoryTagQueue, pruneDirectory, removeDirectory, repairDirectoryPaths, scanDirectory, tagUntagged,
  updateDirectory, updateDirectoryPath,
} from '../../lib/api.js'
import { getDesktopAPI } from '../../lib/desktop.js'
import toast from '../../lib/toast.js'
import {
  directoryKey, DUMPSTER_KEY, pruneConfirmText, relocateConfirmText, removeConfirmText, repairToastText,
} from '../directories.js'
import { useBusyMap } from './useBusyMap.js'
import { confirmAction } from '../../lib/dialog.js'
import { plural } from '../../lib/format.js'
import { errorDetail } from '../../lib/apiClient.js'

const PICKER_ONLY_IN_APP = 'Directory picker only available in desktop app'

export const readDumpster = () => {
  try {
    return localStorage.getItem(DUMPSTER_KEY) || null
  } catch {
    return null
  }
}

// The desktop's folder picker; in a browser only the notice.
export async function pickFolder() {
  const desktop = getDesktopAPI()
  if (!desktop) {
    toast.warning(PICKER_ONLY_IN_APP)
    return null
  }
  return desktop.addDirectory()
}

// The actions of one directory card — rescan, repair, prune, relocate, remove, its switches and
// its tagging — with which of them is running for which directory. Every action reloads the list.
export function useDirectoryActions({ data, libFor, onRemoved }) {
  const { loadDirectories, loadStats, setDirectories, setTagging } = data
  const [scanning, setScanning, setScanningMany] = useBusyMap()
  const [repairing, setRepairing] = useBusyMap()
  const [pruning, setPruning, setPruningMany] = useBusyMap()
  const [relocating, setRelocating] = useBusyMap()

  const withBusy = async (setBusy, d, work) => {
    const key = directoryKey(d)
    setBusy(key, true)
    try {
      await work()
    } finally {
      setBusy(key, false)
      await loadDirectories()
    }
  }

  const actions = {
    scan: (d) => withBusy(setScanning, d, async () => {
      try {
        const answer = await scanDirectory(d.id, libFor(d))
        // The scan runs in the background: say that it is under way (the Tasks tab shows it).
        const name = d.name || d.path
        if (answer?.already_queued) toast.info(`A scan of "${name}" is already queued or running`)
        else toast.success(`Rescan of "${name}" queued`)
      } catch (error) {
        console.error('Scan failed:', error)
        toast.error(`Scan failed: ${error?.message || error}`)
      }
    }),
    repair: (d) => withBusy(setRepairing, d, async () => {
      try {
        toast.success(repairToastText(await repairDirectoryPaths(d.id, libFor(d))))
      } catch (error) {
        toast.error(`Repair failed: ${errorDetail(error)}`)
      }
    }),
    prune: (d) => {
      const dumpster = readDumpster()
      return confirmAction(pruneConfirmText(d, dumpster), 'Prune').then((yes) => yes && withBusy(setPruning, d, async () => {
        try {
          const answer = await pruneDirectory(d.id, dumpster, libFor(d))
          toast.success(`Pruned ${plural(answer?.pruned ?? 0, 'image')} to:\n${answer?.dumpster_path ?? ''}`)
          loadStats()
        } catch (error) {
          toast.error(`Prune failed: ${error?.message || error}`)
        }
      }))
    },
    relocate: async (d) => {
      const path = await pickFolder()
      if (!path || path === d.path) return
      if (!(await confirmAction(relocateConfirmText(d.path, path), 'Update Location'))) return
      await withBusy(setRelocating, d, async () => {
        try {
          const answer = await updateDirectoryPath(d.id, path, libFor(d))
          toast.success(`Directory relocated.\n${answer?.files_updated ?? 0} file references updated.`)
        } catch (error) {
          toast.error(`Relocate failed: ${errorDetail(error)}`)
        }
      })
    },
    remove: async (d) => {
      if (!(await confirmAction(removeConfirmText(d), 'Remove', { danger: true }))) return
      try {
        await removeDirectory(d.id, false, libFor(d))
      } catch (error) {
        toast.error(`Remove failed: ${error?.message || error}`)
      }
      onRemoved(directoryKey(d))
      await loadDirectories()
    },
  }

  // The list shows the flip at once; the server's answer decides, and a refusal reloads its view.
  const toggleFlag = async (d, flag) => {
    const key = directoryKey(d)
    const value = !d[flag]
    setDirectories((list) => list.map((x) => (directoryKey(x) === key ? { ...x, [flag]: value } : x)))
    try {
      await updateDirectory(d.id, { [flag]: value }, libFor(d))
    } catch (error) {
      console.error('Failed to update:', error)
      await loadDirectories()
    }
  }

  const mark = (key, on) => setTagging((s) => {
    const next = new Set(s)
    if (on) next.add(key)
    else next.delete(key)
    return next
  })
  const toggleTagging = async (d, start) => {
    const key = directoryKey(d)
    mark(key, start)
    if (start) {
      try {
        await tagUntagged(d.id)
      } catch (error) {
        console.error('Failed to start tagging:', error)
        mark(key, false)
      }
    } else {
      try {
        await clearDirectoryTagQueue(d.id)
      } catch (error) {
        console.error('Failed to clear queue:', error)
      }
    }
  }

  const busyOf = (d) => {
    const key = directoryKey(d)
    return { scanning: scanning[key], repairing: repairing[key], pruning: pruning[key], relocating: relocating[key] }
  }

  return { actions, toggleFlag, toggleTagging, busyOf, setScanningMany, setPruningMany }
}
