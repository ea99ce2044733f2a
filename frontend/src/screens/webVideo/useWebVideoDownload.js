import { useCallback, useRef, useState } from 'react'
import { checkWebVideoDrm, getWebDownloadStatus, playWebVideo } from '../../lib/api.js'
import { errorDetail } from '../../lib/apiClient.js'
import { POLL_MS, progressText, refusalOf, webVideoItem } from '../../lib/webVideo.js'

// Fetching a web video for the viewer. `download` checks the address, has the server download
// it and follows the download (`line` says how far it is) until it is ready, answering the
// viewer's item, or failed (`error` says why), answering null. `stop` stops following it; the
// server finishes it on its own. `busy` from the start until it failed or was stopped.
export function useWebVideoDownload() {
  const [busy, setBusy] = useState(false)
  const [line, setLine] = useState('')
  const [error, setError] = useState('')
  const run = useRef(0)

  const stop = useCallback(() => {
    run.current += 1
    setBusy(false)
  }, [])

  const download = async (address, quality) => {
    const mine = ++run.current
    const current = () => run.current === mine
    setBusy(true)
    setError('')
    setLine('Checking the address...')
    try {
      const check = await checkWebVideoDrm(address)
      if (!current()) return null
      const refusal = refusalOf(check)
      if (refusal) throw new Error(refusal)
      const started = await playWebVideo(address, quality)
      for (;;) {
        if (!current()) return null
        const status = await getWebDownloadStatus(started.download_id)
        if (!current()) return null
        if (status.status === 'failed') throw new Error(`Download failed: ${status.error || 'unknown error'}`)
        if (status.status === 'ready') return webVideoItem(started.download_id, status, check?.title)
        setLine(progressText(status, check?.title))
        await new Promise((r) => setTimeout(r, POLL_MS))
      }
    } catch (failure) {
      if (!current()) return null
      setError(errorDetail(failure))
      setLine('')
      setBusy(false)
      return null
    }
  }

  return { busy, line, setLine, error, setError, stop, download }
}
