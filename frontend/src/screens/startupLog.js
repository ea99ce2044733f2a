// The start-up log shown while the shell waits for its server: newest last, at most 20 lines.
export const STARTUP_LOG_LIMIT = 20

export function appendStartupLine(lines, message, now = new Date()) {
  const line = `${now.toLocaleTimeString()}: ${message}`
  return [...lines.slice(-(STARTUP_LOG_LIMIT - 1)), line]
}
