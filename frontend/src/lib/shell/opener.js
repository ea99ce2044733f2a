// Opening links with the desktop's default handler.
import { invoke } from './core.js'

export const openUrl = (url) => invoke('opener|open_url', { url })
