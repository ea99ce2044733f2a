// The app's own confirmation dialog, asked for from anywhere like a toast: `confirmAction`
// answers a promise of the user's choice. Every mounted `DialogHost` draws the dialogs in turn;
// with none mounted the question is answered "no", so nothing is done without being asked.

const listeners = new Set()
let nextId = 1

export function subscribeDialogs(listener) {
  listeners.add(listener)
  return () => listeners.delete(listener)
}

// Asks { title, message, confirmLabel, cancelLabel, danger }; true when the user confirms.
export function confirmDialog({ title, message = '', confirmLabel = 'OK', cancelLabel = 'Cancel', danger = false }) {
  if (listeners.size === 0) return Promise.resolve(false)
  return new Promise((resolve) => {
    const request = { id: nextId++, title, message, confirmLabel, cancelLabel, danger, resolve }
    for (const listener of [...listeners]) listener(request)
  })
}

// A question written as one text ("Title?", a blank line, then the explanation): its first
// paragraph becomes the dialog's title and the rest its message. The confirm button names the
// action it starts.
export function splitQuestion(text) {
  const value = String(text ?? '')
  const gap = value.indexOf('\n\n')
  if (gap >= 0) return { title: value.slice(0, gap), message: value.slice(gap + 2) }
  // One line: the question (or exclamation) that opens it is the title.
  const end = value.search(/[?!] /)
  if (end >= 0) return { title: value.slice(0, end + 1), message: value.slice(end + 2) }
  return { title: value, message: '' }
}

export const confirmAction = (text, confirmLabel, { danger = false, cancelLabel } = {}) =>
  confirmDialog({ ...splitQuestion(text), confirmLabel, danger, ...(cancelLabel ? { cancelLabel } : {}) })

export default confirmAction
