// The server's side of the users tab: the accounts, and creating, changing and deleting one.
// A refusal is the hook's `error` until `clearError` (or an account's next change); `busy` while
// one is asked.
import { useCallback, useEffect, useState } from 'react'
import { createUser, deleteUser, listUsers, updateUser } from '../../lib/api.js'
import { errorDetail } from '../../lib/apiClient.js'
import toast from '../../lib/toast.js'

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

function useChange() {
  const [error, setError] = useState(null)
  const [busy, setBusy] = useState(false)
  const clearError = () => setError(null)
  return { error, setError, busy, setBusy, clearError }
}

// A new account; `create` answers whether the server took it.
export function useNewUser() {
  const { error, setError, busy, setBusy, clearError } = useChange()
  const create = async (form) => {
    setBusy(true)
    try {
      await createUser(form)
      toast.success(`User "${form.username}" created`)
      return true
    } catch (err) {
      setError(errorDetail(err))
      return false
    } finally {
      setBusy(false)
    }
  }
  return { busy, error, clearError, create }
}

// One account's changes; `onChanged` runs after each one the server took. `change` answers
// whether it did, `done` being the toast shown then, if any. After a deletion the row stays busy
// until the list drops it.
export function useUserEdits(user, onChanged) {
  const { error, setError, busy, setBusy, clearError } = useChange()
  const change = async (changes, done) => {
    setBusy(true)
    setError(null)
    try {
      await updateUser(user.id, changes)
      if (done) toast.success(done)
      onChanged()
      return true
    } catch (err) {
      setError(errorDetail(err))
      return false
    } finally {
      setBusy(false)
    }
  }
  const remove = async () => {
    setBusy(true)
    try {
      await deleteUser(user.id)
      toast.success(`User "${user.username}" deleted`)
      onChanged()
    } catch (err) {
      setError(errorDetail(err))
      setBusy(false)
    }
  }
  return { busy, error, clearError, change, remove }
}
