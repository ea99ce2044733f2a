import { useState } from 'react'
import { addLibrary } from '../../lib/api.js'
import { errorDetail } from '../../lib/apiClient.js'
import toast from '../../lib/toast.js'

// Mounting a library folder (or making a new empty one there) under a name. `add` answers
// whether the server took it; a refusal shows as a toast. `busy` while it is asked.
export function useAddLibrary() {
  const [busy, setBusy] = useState(false)
  const add = async (path, name, createNew) => {
    setBusy(true)
    try {
      await addLibrary(path, name, true, createNew)
      return true
    } catch (error) {
      toast.error(errorDetail(error))
      return false
    } finally {
      setBusy(false)
    }
  }
  return { busy, add }
}
