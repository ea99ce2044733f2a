// "Read generation data" for a picture whose prompt is not known: the server reads the file in
// the background, and the picture's record is asked for until the prompt is there or the wait
// is over. What was found belongs to the picture it was read for.
import { useEffect, useRef, useState } from 'react'
import { batchExtractMetadata, fetchImage } from '../lib/api.js'
import { tryImageLocator } from '../lib/locators.js'

const GENERATION_FIELDS = ['prompt', 'negative_prompt', 'model_name', 'seed', 'steps', 'cfg_scale', 'sampler']
const READ_POLL_MS = 1000
const READ_WAIT_MS = 30000

export function useGenerationRead(item) {
  const [state, setState] = useState({ key: null, status: 'idle', found: null })
  const key = item ? `${item.library_id ?? ''}:${item.directory_id ?? ''}:${item.id}` : null
  const alive = useRef(null)
  useEffect(() => {
    alive.current = key
    return () => {
      alive.current = null
    }
  }, [key])
  const read = async () => {
    const locator = tryImageLocator(item)
    if (!locator) return
    const mine = key
    setState({ key: mine, status: 'reading', found: null })
    try {
      await batchExtractMetadata([locator])
      for (const end = Date.now() + READ_WAIT_MS; Date.now() < end && alive.current === mine; ) {
        await new Promise((r) => setTimeout(r, READ_POLL_MS))
        const fresh = await fetchImage(locator).catch(() => null)
        if (fresh && (fresh.prompt || fresh.negative_prompt)) {
          if (alive.current === mine) {
            setState({ key: mine, status: 'done', found: Object.fromEntries(GENERATION_FIELDS.map((f) => [f, fresh[f]])) })
          }
          return
        }
      }
      if (alive.current === mine) setState({ key: mine, status: 'none', found: null })
    } catch (error) {
      console.error('Failed to read generation data:', error)
      if (alive.current === mine) setState({ key: mine, status: 'failed', found: null })
    }
  }
  const current = state.key === key ? state : { status: 'idle', found: null }
  return { ...current, read }
}
