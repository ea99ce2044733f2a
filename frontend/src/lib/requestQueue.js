// A FIFO that runs at most `limit` jobs at once. A job whose abort signal fired while it waited
// is rejected without running, so a fast-moving pointer never reaches the network.

export const PREVIEW_CANCELLED = 'Timeline preview request was cancelled'

function abortError() {
  const error = new Error(PREVIEW_CANCELLED)
  error.name = 'AbortError'
  error.code = 'ERR_CANCELED'
  return error
}

export function createRequestQueue(limit) {
  const pending = []
  let running = 0

  function pump() {
    while (running < limit && pending.length > 0) {
      const entry = pending.shift()
      if (entry.signal?.aborted) {
        entry.reject(abortError())
        continue
      }
      running += 1
      Promise.resolve()
        .then(entry.job)
        .then(entry.resolve, entry.reject)
        .finally(() => {
          running -= 1
          pump()
        })
    }
  }

  return {
    enqueue(job, signal) {
      return new Promise((resolve, reject) => {
        pending.push({ job, signal, resolve, reject })
        pump()
      })
    },
    get running() {
      return running
    },
    get waiting() {
      return pending.length
    },
  }
}

// Generation counter and abort controller for one kind of request of one owner: begin() cancels
// what came before, and only the latest token's answers count.
export function createRequestGuard() {
  let generation = 0
  let controller = null
  let timer = null
  return {
    begin() {
      this.cancel()
      controller = new AbortController()
      generation += 1
      return { generation, signal: controller.signal }
    },
    isCurrent(token) {
      return Boolean(token) && token.generation === generation && !token.signal.aborted
    },
    schedule(fn, delay) {
      if (timer) clearTimeout(timer)
      timer = setTimeout(() => {
        timer = null
        fn()
      }, delay)
    },
    cancel() {
      if (timer) clearTimeout(timer)
      timer = null
      if (controller) controller.abort()
      controller = null
      generation += 1
    },
  }
}
