import { useState } from 'react'
import { bulkDeleteDirectories, bulkRepairDirectories, pruneDirectory, scanDirectory } from '../../lib/api.js'
import toast from '../../lib/toast.js'
import {
  bulkPruneConfirmText, bulkRemoveConfirmText, bulkRepairToastText, directoryKey, groupKeysByLibrary,
  PRIMARY, sumFields,
} from '../directories.js'
import { readDumpster } from './useDirectoryActions.js'
import { confirmAction } from '../../lib/dialog.js'
import { plural } from '../../lib/format.js'
import { errorDetail } from '../../lib/apiClient.js'

// The actions on the selected directories: rescan, repair, prune and remove them all, one run at
// a time (`busy`), each ending with a reload of the list and, but for repair, a cleared selection.
export function useDirectoryBulkActions({ data, selection, card, libFor, librariesRef }) {
  const { directories, loadDirectories, loadStats } = data
  const { selected, clear } = selection
  const [busy, setBusy] = useState(false)
  const selectedDirectories = () => (directories || []).filter((d) => selected.has(directoryKey(d)))

  const bulk = async (work) => {
    setBusy(true)
    try {
      await work()
    } finally {
      setBusy(false)
    }
  }

  const rescanAll = () => bulk(async () => {
    const keys = [...selected]
    card.setScanningMany(keys, true)
    const byKey = new Map((directories || []).map((d) => [directoryKey(d), d]))
    await Promise.all(keys.map(async (key) => {
      const d = byKey.get(key)
      if (!d) return
      try {
        await scanDirectory(d.id, libFor(d))
      } catch (error) {
        console.error(`Scan failed for ${key}:`, error)
      }
    }))
    await loadDirectories()
    card.setScanningMany(keys, false)
    clear()
  })

  const repairAll = () => bulk(async () => {
    try {
      const groups = groupKeysByLibrary([...selected], librariesRef.current)
      const answers = await Promise.all([...groups].map(([library, ids]) => bulkRepairDirectories(ids, library)))
      const totals = sumFields(answers.map((a) => a?.totals), ['valid', 'repaired', 'removed', 'orphan_thumbnails'])
      toast.success(bulkRepairToastText(totals))
    } catch (error) {
      toast.error(`Batch repair failed: ${errorDetail(error, 'Unknown error')}`)
    }
    await loadDirectories()
  })

  const pruneAll = () => {
    const dirs = selectedDirectories()
    const dumpster = readDumpster()
    return confirmAction(bulkPruneConfirmText(dirs, dumpster), 'Prune All').then((yes) => yes && bulk(async () => {
      const keys = dirs.map(directoryKey)
      card.setPruningMany(keys, true)
      let total = 0
      for (const d of dirs) {
        try {
          const answer = await pruneDirectory(d.id, dumpster, libFor(d))
          total += Number(answer?.pruned) || 0
        } catch (error) {
          console.error(`Prune failed for ${directoryKey(d)}:`, error)
        }
      }
      toast.success(`Pruned ${plural(total, 'image')} total`)
      await Promise.all([loadDirectories(), loadStats()])
      card.setPruningMany(keys, false)
      clear()
    }))
  }

  const removeAll = () => {
    const dirs = selectedDirectories()
    return confirmAction(bulkRemoveConfirmText(dirs), 'Remove All', { danger: true }).then((yes) => yes && bulk(async () => {
      try {
        const groups = groupKeysByLibrary(dirs.map(directoryKey), librariesRef.current)
        const answers = []
        for (const [library, ids] of groups) {
          console.log(`[Bulk Remove] Deleting ${ids.length} directories from library ${library || PRIMARY}...`)
          answers.push(await bulkDeleteDirectories(ids, false, library))
        }
        const sums = sumFields(answers, ['deleted', 'image_count'])
        console.log(`[Bulk Remove] Deleted ${sums.deleted} directories, ${sums.image_count} images`)
      } catch (error) {
        toast.error(`Remove failed: ${errorDetail(error, 'Unknown error')}`)
      }
      clear()
      await loadDirectories()
    }))
  }

  return { busy, rescanAll, repairAll, pruneAll, removeAll }
}
