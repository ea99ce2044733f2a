// Command calls through the bridge object the shell injects at document start
// (window.__MIRROWDALE_SHELL__). The bridge's invoke answers a promise of the command's result
// and rejects with the command's error text. Shell operations are named "area|operation"
// ("window|minimize"); any other name is one of the application's own IPC commands.
import { shellBridge } from '../runtime.js'

export function invoke(command, args = {}) {
  const bridge = shellBridge()
  if (!bridge) return Promise.reject(new Error('Desktop shell is not available'))
  return Promise.resolve(bridge.invoke(command, args)).catch((error) => {
    throw error instanceof Error ? error : new Error(typeof error === 'string' ? error : JSON.stringify(error))
  })
}

// Local files of granted folders are shown through the shell's asset protocol.
export const convertFileSrc = (path, scheme = 'asset') => `${scheme}://localhost/${encodeURIComponent(path)}`

export const isShell = () => shellBridge() !== null
