import { useState } from 'react'
import { batchAgeDetect, batchDeleteImages, batchMoveImages, batchRetag, fetchDirectories } from '../../lib/api.js'
import toast from '../../lib/toast.js'
import { plural } from '../../lib/format.js'
import { errorDetail } from '../../lib/apiClient.js'

// The directories the chosen images can move to: the folder they all lie in already is none.
export function moveDestinations(directories, locators) {
  const homes = new Set(locators.map((l) => `${l.libraryId}:${Number(l.directoryId)}`))
  if (homes.size !== 1) return directories
  const home = locators[0]
  const isHome = (d) =>
    Number(d.id) === Number(home.directoryId) &&
    (home.libraryId === 'primary' || d.library_id == null || String(d.library_id) === String(home.libraryId))
  return directories.filter((d) => !isHome(d))
}

// The batch actions on the selected images: queueing add-on work, moving, deleting; `dialog` is
// the open move or delete dialog.
export function useBatchActions({ items, selection, reloadFirst }) {
  const [busy, setBusy] = useState(false)
  const [dialog, setDialog] = useState(null)
  const chosen = () => selection.locatorsIn(items)

  const queue = async (call, verb, failure) => {
    setBusy(true)
    try {
      const answer = await call(chosen())
      toast.success(`Queued ${plural(answer?.queued ?? 0, 'image')} for ${verb}`)
      selection.clear()
    } catch (error) {
      toast.error(`${failure}: ${errorDetail(error, 'Unknown error')}`)
    } finally {
      setBusy(false)
    }
  }
  const openMove = async () => {
    try {
      const answer = await fetchDirectories(true)
      const list = Array.isArray(answer) ? answer : answer?.directories
      if (!Array.isArray(list)) throw new Error('Directory service returned an invalid response')
      setDialog({ kind: 'move', directories: moveDestinations(list, chosen()) })
    } catch (error) {
      toast.error(`Failed to load move destinations: ${error?.message || error}`)
    }
  }
  const run = async (work, failure) => {
    setBusy(true)
    try {
      await work()
      reloadFirst()
      selection.clear()
      setDialog(null)
    } catch (error) {
      console.error(failure, error)
    } finally {
      setBusy(false)
    }
  }
  const move = (targetId) => run(async () => {
    const answer = await batchMoveImages(chosen(), targetId)
    toast.success(`Moved ${plural(answer?.moved ?? 0, 'image')}`)
  }, 'Batch move failed:')
  const remove = (deleteFiles) => run(() => batchDeleteImages(chosen(), deleteFiles), 'Batch delete failed:')

  return {
    busy, dialog,
    retag: () => queue(batchRetag, 'retagging', 'Batch retag failed'),
    ageDetect: () => queue(batchAgeDetect, 'age detection', 'Batch age detection failed'),
    openMove,
    openDelete: () => setDialog({ kind: 'delete' }),
    closeDialog: () => setDialog(null),
    move,
    remove,
  }
}
