// The start-up log shown while the shell waits for its server: newest last, at most 20 lines.
// A line keeps its moment and is put into words only when the loading screen shows it: the
// first locale time format of a page loads the locale's data, which costs a browser that never
// shows the log (it is ready at once) a noticeable part of its start.
export const STARTUP_LOG_LIMIT = 20

export function appendStartupLine(lines, message, now = new Date()) {
  return [...lines.slice(-(STARTUP_LOG_LIMIT - 1)), { at: now, message }]
}

export const startupLineText = (line) => `${line.at.toLocaleTimeString()}: ${line.message}`
