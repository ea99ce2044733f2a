// Entry to the shell's JavaScript interface. The interface modules are loaded only inside the
// desktop shell, on first use; outside it every call fails at once without loading anything.
import { shellBridge } from '../runtime.js'

export class ShellUnavailableError extends Error {
  constructor() {
    super('Desktop shell is not available')
    this.name = 'ShellUnavailableError'
  }
}

const requireShell = () => {
  if (!shellBridge()) throw new ShellUnavailableError()
}

export async function invokeCommand(command, args) {
  requireShell()
  const core = await import('./core.js')
  return core.invoke(command, args)
}

export async function listenEvent(event, handler) {
  requireShell()
  const events = await import('./event.js')
  return events.listen(event, handler)
}

export async function loadWindowControl() {
  requireShell()
  return import('./window.js')
}

export async function loadDialogs() {
  requireShell()
  return import('./dialog.js')
}

export async function loadOpener() {
  requireShell()
  return import('./opener.js')
}
