// The server's side of the users tab: the accounts, and creating, changing and deleting one.
// A refusal is the hook's `error` until `clearError` (or an account's next change); `busy` while
// one is asked.
import { useCallback, useEffect, useState } from 'react'
import { createUser, deleteUser, listUsers, updateUser } from '../../lib/api.js'
import { errorDetail } from '../../lib/apiClient.js'
import toast from '../../lib/toast.js'
import { useChange } from '../../lib/useChange.js'

// The accounts (null until read) and why they could not be read; `reload` reads them again.
export function useUserList() {
  const [users, setUsers] = useState(null)
  const [loadError, setLoadError] = useState(null)
  const reload = useCallback(async () => {
    try {
      const answer = await listUsers()
      setUsers(answer?.users ?? [])
      setLoadError(null)
    } catch (err) {
      setLoadError(errorDetail(err))
    }
  }, [])
  useEffect(() => {
    reload()
  }, [reload])
  return { users, loadError, reload }
}

// A new account; `create` answers whether the server took it.
export function useNewUser() {
  const { busy, error, clearError, runChange } = useChange()
  const create = (form) =>
    runChange(async () => {
      await createUser(form)
      toast.success(`User "${form.username}" created`)
    })
  return { busy, error, clearError, create }
}

// One account's changes; `onChanged` runs after each one the server took. `change` answers
// whether it did, `done` being the toast shown then, if any. After a deletion the row stays busy
// until the list drops it.
export function useUserEdits(user, onChanged) {
  const { busy, error, clearError, runChange } = useChange()
  const change = (changes, done) =>
    runChange(async () => {
      await updateUser(user.id, changes)
      if (done) toast.success(done)
      onChanged()
    })
  const remove = () =>
    runChange(
      async () => {
        await deleteUser(user.id)
        toast.success(`User "${user.username}" deleted`)
        onChanged()
      },
      { staysBusy: true },
    )
  return { busy, error, clearError, change, remove }
}
