// What the directories screen changes about what is watched: adding a folder or a parent
// directory, removing a parent, and mounting, unmounting or removing a library. Each change shows
// its outcome as a toast and reads the lists it touches again (`data` as useDirectoriesData
// answers it).
import { addDirectory, addParentDirectory, mountLibrary, removeLibrary, removeParentDirectory, unmountLibrary } from '../../lib/api.js'
import { errorDetail } from '../../lib/apiClient.js'
import toast from '../../lib/toast.js'

const LIBRARY_REQUESTS = { mount: mountLibrary, unmount: unmountLibrary, remove: removeLibrary }

export function useWatchChanges({ loadDirectories, loadLibraries, loadParents }) {
  // `parent`: the folder is a parent directory whose subfolders are watched. Answers whether the
  // server took it.
  const add = async (path, parent, libraryId) => {
    try {
      if (parent) {
        const answer = await addParentDirectory(path, true, true, libraryId)
        if (answer?.message) toast.success(answer.message)
        await Promise.all([loadDirectories(), loadParents()])
      } else {
        await addDirectory(path, undefined, true, true, libraryId)
        await loadDirectories()
      }
      return true
    } catch (error) {
      toast.error(`${parent ? 'Failed to add parent directory' : 'Failed to add directory'}: ${errorDetail(error)}`)
      return false
    }
  }

  const removeParent = async (path, removeChildren, libraryId) => {
    try {
      const answer = await removeParentDirectory(path, removeChildren, libraryId)
      if (answer?.message) toast.success(answer.message)
    } catch (error) {
      toast.error(`Failed to remove parent: ${error?.message || error}`)
    }
    await Promise.all([loadDirectories(), loadParents()])
  }

  // `action`: "mount", "unmount" or "remove" the library `uuid`.
  const libraryAction = async (action, uuid) => {
    try {
      await LIBRARY_REQUESTS[action](uuid)
    } catch (error) {
      toast.error(errorDetail(error))
    }
    await Promise.all([loadLibraries(), loadDirectories()])
  }

  return { add, removeParent, libraryAction }
}
