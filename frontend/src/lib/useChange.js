// A change asked of the server, one at a time: `busy` while it runs, and its refusal, in the
// words of `describe`, kept as `error` until `clearError` or the next change.
import { useState } from 'react'
import { errorDetail } from './apiClient.js'

export function useChange(describe = errorDetail) {
  const [error, setError] = useState(null)
  const [busy, setBusy] = useState(false)
  const clearError = () => setError(null)

  // Runs `work` (the request and what follows once it is taken) and answers whether it went
  // through. `staysBusy`: once it has, `busy` stays set, for a view that is about to go.
  const runChange = async (work, { staysBusy = false } = {}) => {
    setBusy(true)
    setError(null)
    try {
      await work()
    } catch (err) {
      setError(describe(err))
      setBusy(false)
      return false
    }
    if (!staysBusy) setBusy(false)
    return true
  }

  return { busy, error, clearError, runChange }
}
